// The texts of the system's own error codes, shared by the POSIX and Windows error tables.
#include "platform/own_errors.h"

#include "platform/platform.h"

namespace platform {

const char* OwnErrorText(int code) {
    switch (code) {
        case kErrIsDirectory:
            return "Is a directory, not a file";
        case kErrIsPipe:
            return "Is a pipe (FIFO), not a file";
        case kErrIsDevice:
            return "Is a device, not a file";
        case kErrNotRegularFile:
            return "Is not a regular file";
        case kErrFileChanged:
            return "The file changed while it was being sent";
        case kErrNotADevice:
            return "Is a regular file, not a printer or port device (nothing was written to it)";
        default:
            return nullptr;
    }
}

bool IsNotRegularFile(int code) {
    return code == kErrIsDirectory || code == kErrIsPipe || code == kErrIsDevice ||
           code == kErrNotRegularFile;
}

}  // namespace platform
