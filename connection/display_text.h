// Printable forms of texts that come from outside (printer names, device paths, system messages):
// control characters and bytes that are not UTF-8 shown as \xNN, so that a name can neither drive
// the terminal nor forge a line; cutting and measuring by characters, never splitting one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text as it may be shown to a person. Every byte of a C0 control (0x00-0x1F), of DEL (0x7F),
// of a C1 control (U+0080-U+009F), of a line or paragraph separator or a bidirectional override,
// and every byte that is not part of a well-formed UTF-8 character is written as \xNN (two
// lower-case hex digits). All else passes unchanged. The result is well-formed UTF-8 and holds no
// control character.
std::string DisplayText(std::string_view raw);

// A text for people that may hold names from outside (a printer's name, a path, a host): each of
// `names` found in it is replaced by its printable form (so a line break inside a name stays in
// its line), then every line of the text is made printable.
std::string DisplayTextWithNames(std::string text, const std::vector<std::string>& names);

// The number of characters (code points) in well-formed UTF-8 text, as a table counts its width.
// A byte that is not part of a well-formed character counts as one.
std::size_t DisplayWidth(std::string_view utf8);

// The first `chars` characters of the text; never ends inside a character.
std::string CutToChars(std::string_view utf8, std::size_t chars);

// The longest start of the text that fits in `bytes` bytes without ending inside a UTF-8
// character (a field of fixed size). Bytes that are not UTF-8 count as characters of their own.
std::string_view CutToBytes(std::string_view text, std::size_t bytes);

// The text padded with spaces to `width` characters (unchanged when it is as wide or wider).
std::string PadToWidth(std::string_view utf8, std::size_t width);
