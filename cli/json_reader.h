// Reading back the JSON lines the command line writes (reports of earlier runs): one object per
// line, whose scalar members are kept. Malformed text is refused, never half-read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

struct JsonScalar {
    enum class Kind { Null, Bool, Number, String, Other };  // Other: an object or array
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // UTF-8
};

using JsonObject = std::map<std::string, JsonScalar>;

// The members of the one JSON object that `text` holds (surrounding blanks allowed). Nothing when
// the text is anything else, is malformed or gives a member twice.
std::optional<JsonObject> ParseJsonObject(std::string_view text);

}  // namespace cli
