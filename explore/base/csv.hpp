// Fields of the CSV files and tables the explorer writes, as RFC 4180 has them.
#pragma once

#include "errors.hpp"

#include <algorithm>
#include <limits>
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

// The fields of one line of CSV as RFC 4180 has them, the quotes undone: a field is as it is, or in
// double quotes with each quote in it doubled, as csv_field writes it and as a spreadsheet or Python's
// csv module may write any field. A line holds no line break of a field (the explorer writes none), so
// a quote left open at the line's end is a malformed line, as is a quote inside a field not in quotes
// or anything but a comma after a closing one: a value_error says which. Past `most` fields the reading
// stops, at most + 1 of them, so that a line of commas costs no more than its count.
inline std::vector<std::string> csv_fields(std::string_view line,
                                           std::size_t most = std::numeric_limits<std::size_t>::max())
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    for (;;) {
        std::string& field = fields.emplace_back();
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i == line.size()) throw value_error("a quoted field without its closing quote");
                if (line[i] == '"' && (i + 1 == line.size() || line[i + 1] != '"')) break;
                if (line[i] == '"') ++i;  // the first of a doubled quote
                field += line[i];
            }
            ++i;  // past the closing quote
            if (i < line.size() && line[i] != ',') throw value_error("text after a quoted field's closing quote");
        } else {
            const std::size_t end = std::min(line.find(',', i), line.size());
            field.assign(line.substr(i, end - i));
            if (field.find('"') != std::string::npos) throw value_error("a quote in a field not in quotes");
            i = end;
        }
        if (i == line.size() || fields.size() > most) return fields;
        ++i;  // past the comma
    }
}
}  // namespace explore
