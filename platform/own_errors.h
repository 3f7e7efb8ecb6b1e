// The texts of the system's own error codes (kErrIsDirectory, ...), for the per-OS ErrorText().
#pragma once

namespace platform {

// The text of one of the system's own codes, or nullptr for any other code.
const char* OwnErrorText(int code);

}  // namespace platform
