// Fields of the CSV files and tables the explorer writes, as RFC 4180 has them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace explore {

// `text` as one CSV field: as it is, or in double quotes, each quote in it doubled, when it holds a
// comma, a quote, a carriage return or a line feed (a label such as "first hit, run end").
inline std::string csv_field(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string field = "\"";
    for (const char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + '"';
}

// The fields of one line of CSV as csv_field writes them, the quotes undone (a line holds no line break
// of a field: the explorer writes none).
inline std::vector<std::string> csv_fields(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace explore
