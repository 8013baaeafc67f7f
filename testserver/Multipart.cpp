/*
 * Parses multipart/form-data bodies that the front end leaves raw, so each part keeps its headers.
 * multipartBoundary checks the media type and takes the boundary parameter; parseMultipart walks
 * the body from delimiter to delimiter, splits each part into header lines and content, and takes
 * name and filename from Content-Disposition through headerParams. Malformed structure makes the
 * whole parse give nothing rather than a partial list.
 */
#include "Multipart.h"

#include <cctype>

namespace vlt::testserver {

namespace {

// Strips only spaces and tabs.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Reads the parameters of a header value such as `form-data; name="file"; filename="a b.txt"`.
// Quoted values may hold ';' and backslash escapes.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    // Parsing starts after the first ';', so a leading value such as form-data is never a
    // parameter; the example above gives (name, file) and (filename, a b.txt), keys lowercased.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i; // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
            ++i;
        }
        std::size_t eq = value.find_first_of("=;", i);
        // A segment without '=' is skipped: setting i to its ';' lets the loop step past it, and
        // npos ends the loop.
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        std::string key = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        std::string val;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // A backslash takes the next character literally; an unclosed quote takes the rest
                // of the value.
                if (value[j] == '\\' && j + 1 < value.size()) {
                    ++j;
                }
                val += value[j++];
            }
            // Anything between the closing quote and the next ';' is ignored.
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            val = std::string(trim(value.substr(j, end == std::string_view::npos ? value.size() - j : end - j)));
            i = end;
        }
        out.emplace_back(std::move(key), std::move(val));
    }
    return out;
}

// True when the text at `at`, right after a boundary, completes a delimiter line.
bool endsDelimiterLine(std::string_view body, std::size_t at) {
    // Past the end of the body substr gives fewer than two characters, so a boundary at the very
    // end does not count.
    if (body.substr(at, 2) == "--") {
        return true;
    }
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
        ++at;
    }
    return body.substr(at, 2) == "\r\n";
}

} // namespace

std::string MultipartPart::header(std::string_view headerName) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, headerName)) {
            return v;
        }
    }
    return {};
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    // With no ';' substr takes the whole text; the media type is compared ignoring ASCII case, and
    // the first non-empty boundary parameter wins.
    std::size_t semi = contentType.find(';');
    if (!equalsIgnoreCase(trim(contentType.substr(0, semi)), "multipart/form-data")) {
        return std::nullopt;
    }
    for (auto& [k, v] : headerParams(contentType)) {
        if (k == "boundary" && !v.empty()) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary) {
    std::string delimiter = "--";
    delimiter.append(boundary);
    std::string next = "\r\n";
    next.append(delimiter);
    // The first delimiter may open the body or follow a preamble line.
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        std::size_t at = body.find(next);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        pos = at + 2 + delimiter.size();
    }
    std::vector<MultipartPart> parts;
    while (true) {
        // With boundary b, "--b" is followed by "--" for the closing delimiter or by a line break
        // for a part; a body of just "--b--" gives an empty list, not nothing.
        if (body.substr(pos, 2) == "--") {
            return parts; // closing delimiter; an epilogue is ignored
        }
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) {
            ++pos;
        }
        if (body.substr(pos, 2) != "\r\n") {
            return std::nullopt;
        }
        pos += 2;
        std::size_t headersEnd = body.find("\r\n\r\n", pos);
        std::size_t contentStart;
        MultipartPart part;
        // A second line break right after the delimiter line means a part with no headers, its
        // content starting after it.
        if (body.substr(pos, 2) == "\r\n") { // a part without headers
            contentStart = pos + 2;
        } else if (headersEnd == std::string_view::npos) {
            return std::nullopt;
        } else {
            std::string_view block = body.substr(pos, headersEnd - pos);
            std::size_t lineStart = 0;
            while (lineStart <= block.size()) {
                std::size_t eol = block.find("\r\n", lineStart);
                std::string_view line =
                    block.substr(lineStart, eol == std::string_view::npos ? block.size() - lineStart : eol - lineStart);
                // A line beginning with a blank continues the previous header, joined by one
                // space; any other line lacking ':' fails the parse.
                if ((line.starts_with(" ") || line.starts_with("\t")) && !part.headers.empty()) {
                    part.headers.back().second.append(" ").append(trim(line)); // folded header
                } else {
                    std::size_t colon = line.find(':');
                    if (colon == std::string_view::npos) {
                        return std::nullopt;
                    }
                    part.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1))));
                }
                if (eol == std::string_view::npos) {
                    break;
                }
                lineStart = eol + 2;
            }
            contentStart = headersEnd + 4;
        }
        // Only a whole delimiter line ends the part: the boundary followed by "--", or by blanks and a line
        // break. Content may hold the boundary followed by anything else.
        std::size_t contentEnd = body.find(next, contentStart);
        // Each search restarts one byte further on, skipping a line break and boundary inside
        // content that are followed by other text; the content excludes the line break before the
        // delimiter.
        while (contentEnd != std::string_view::npos && !endsDelimiterLine(body, contentEnd + next.size())) {
            contentEnd = body.find(next, contentEnd + 1);
        }
        if (contentEnd == std::string_view::npos) {
            return std::nullopt;
        }
        part.content = body.substr(contentStart, contentEnd - contentStart);
        // hasFilename separates filename="" from no filename at all; a later name or filename
        // parameter overwrites an earlier one.
        for (auto& [k, v] : headerParams(part.header("Content-Disposition"))) {
            if (k == "name") {
                part.name = v;
            } else if (k == "filename") {
                part.filename = v;
                part.hasFilename = true;
            }
        }
        parts.push_back(std::move(part));
        // pos lands right after the boundary, where the next round looks for "--" or padding and a
        // line break.
        pos = contentEnd + next.size();
    }
}

} // namespace vlt::testserver
