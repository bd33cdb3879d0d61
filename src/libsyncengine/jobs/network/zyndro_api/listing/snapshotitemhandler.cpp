#include "snapshotitemhandler.h"

#include "libcommonserver/log/log.h"

#include <charconv>
#include <cstring>

namespace ZYN {

namespace {

constexpr std::string_view endLine = "#EOF";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool hasEscapedQuote(std::string_view line) {
    const char *data = line.data();
    size_t from = 0;
    while (from + 1 < line.size()) {
        const void *found = std::memchr(data + from, '\\', line.size() - from - 1);
        if (!found) return false;
        const size_t pos = static_cast<size_t>(static_cast<const char *>(found) - data);
        if (data[pos + 1] == '"') return true;
        from = pos + 1;
    }
    return false;
}

} // namespace

SnapshotItemHandler::SnapshotItemHandler(log4cplus::Logger logger) : _logger(std::move(logger)) {}

bool SnapshotItemHandler::getItem(SnapshotItem &item, std::istream &is, bool &error, bool &ignore, bool &eof) {
    error = false;
    ignore = false;
    if (!std::getline(is, _line) || _line.empty()) return false;
    if (_isFirstLine) {
        _isFirstLine = false; // the header line, never read
        if (!std::getline(is, _line) || _line.empty()) return false;
    }
    if (_line == endLine) {
        LOG_INFO(_logger, "End of file reached");
        eof = true;
        return false;
    }

    ParsingState &state = _state;
    state.index = static_cast<int32_t>(CsvIndex::Id);
    state.readingDoubleQuotedValue = false;
    state.prevCharDoubleQuotes = false;
    state.invalid = false;
    state.escapedQuote = false;
    state.tmp.clear();
    for (;;) {
        if (!state.escapedQuote && hasEscapedQuote(_line)) {
            LOG_WARN(_logger, "Line containing an escaped double quotes, ignored it - line=" << _line);
            state.escapedQuote = true;
        }
        if (!readSnapshotItemFields(item, _line, state)) {
            error = true;
            return true;
        }
        if (!state.readingDoubleQuotedValue) break;
        // A quoted name goes on over the next line; the line feed belongs to it.
        if (is.eof() || !std::getline(is, _line)) {
            LOG_WARN(_logger, "EOF file reached prematurely");
            error = true;
            return true;
        }
        state.tmp.push_back('\n');
    }

    // The whole item is skipped, not only its line: the lines of its quoted name must not be read as items.
    if (state.escapedQuote) {
        ignore = true;
        return true;
    }
    if (!state.invalid && state.index >= static_cast<int32_t>(CsvIndex::IsLink)) {
        if (!updateSnapshotItem(state.tmp, state.index, item)) {
            LOG_WARN(_logger, "Error in updateSnapshotItem - line=" << _line);
            error = true;
        }
        return true;
    }
    LOG_WARN(_logger, "Invalid item");
    ignore = true;
    return true;
}

bool SnapshotItemHandler::readSnapshotItemFields(SnapshotItem &item, std::string_view line, ParsingState &state) {
    // The fields of an item that is skipped anyway are not stored: only its quoting is followed.
    const bool store = !state.escapedQuote;
    for (const char c : line) {
        if (state.readingDoubleQuotedValue && state.prevCharDoubleQuotes && c != ',' && c != '"') {
            invalidate(state, line, "a closing double quote character must be followed by a comma or another double quote");
            return true;
        }
        if (c == ',' && (!state.readingDoubleQuotedValue || state.prevCharDoubleQuotes)) {
            state.readingDoubleQuotedValue = false;
            state.prevCharDoubleQuotes = false;
            if (store && !updateSnapshotItem(state.tmp, state.index, item)) {
                LOG_WARN(_logger, "Error in readSnapshotItemFields - line='" << line << "'.");
                return false;
            }
            state.tmp.clear();
            ++state.index;
            continue;
        }
        if (c == '"') {
            if (state.index != static_cast<int32_t>(CsvIndex::Name)) {
                invalidate(state, line, "the '\"' character is only allowed in the name field");
                return true;
            }
            if (!state.readingDoubleQuotedValue) {
                state.readingDoubleQuotedValue = true;
            } else if (state.prevCharDoubleQuotes) {
                state.prevCharDoubleQuotes = false;
                state.tmp.push_back('"');
            } else {
                state.prevCharDoubleQuotes = true;
            }
            continue;
        }
        state.tmp.push_back(c);
    }
    // A closing quote that ends the line closes the value: the next line is not part of this item.
    if (state.readingDoubleQuotedValue && state.prevCharDoubleQuotes) {
        state.readingDoubleQuotedValue = false;
        state.prevCharDoubleQuotes = false;
    }
    return true;
}

void SnapshotItemHandler::invalidate(ParsingState &state, std::string_view line, const char *reason) {
    state.index = static_cast<int32_t>(CsvIndex::Id);
    state.readingDoubleQuotedValue = false;
    state.prevCharDoubleQuotes = false;
    state.invalid = true;
    LOG_WARN(_logger, "Item '" << line << "' ignored because " << reason);
}

bool SnapshotItemHandler::updateSnapshotItem(const std::string &str, int32_t index, SnapshotItem &item) {
    if (index > static_cast<int32_t>(CsvIndex::IsLink)) return true; // extra columns are dropped
    int64_t value = 0;
    switch (static_cast<CsvIndex>(index)) {
        case CsvIndex::Id:
            item.setId(str);
            return true;
        case CsvIndex::ParentId:
            item.setParentId(str);
            return true;
        case CsvIndex::Name:
            // The wide name type is UTF-8 on Linux, so the text is the name as it stands. A backslash is an
            // ordinary character here and is kept: rewriting it would rename the user's item on the local side.
            item.setName(str);
            return true;
        case CsvIndex::Type:
            item.setType(str == "dir" ? NodeType::Directory : NodeType::File);
            return true;
        case CsvIndex::Size:
            if (!readNumber(str, "setSize", value)) return false;
            if (value < 0) {
                LOG_WARN(_logger, "Error in setSize, got a negative value - str='" << str << "'");
                return false;
            }
            item.setSize(value);
            return true;
        case CsvIndex::CreatedAt:
            if (!readNumber(str, "setCreatedAt", value)) return false;
            item.setCreatedAt(value);
            return true;
        case CsvIndex::LastModified:
            if (!readNumber(str, "setLastModified", value)) return false;
            item.setLastModified(value);
            return true;
        case CsvIndex::CanWrite:
            item.setCanWrite(str == "1");
            return true;
        case CsvIndex::IsLink:
            item.setIsLink(str == "1");
            return true;
    }
    return true;
}

// As a conversion to a signed 64-bit integer in base 10: leading white space and a sign allowed, the
// leading digits taken, anything after them ignored; an empty field is 0.
bool SnapshotItemHandler::readNumber(const std::string &str, const char *operation, int64_t &value) {
    value = 0;
    if (str.empty()) return true;
    const char *begin = str.data();
    const char *end = begin + str.size();
    while (begin != end && isSpace(*begin)) ++begin;
    if (begin != end && *begin == '+' && (begin + 1 == end || begin[1] != '-')) ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::invalid_argument) {
        logError(operation, "invalid_argument", str, "no conversion could be performed");
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        logError(operation, "out_of_range", str, "the value is outside the signed 64-bit range");
        return false;
    }
    (void)ptr; // trailing characters are ignored on purpose
    return true;
}

void SnapshotItemHandler::logError(const char *operation, const char *kind, const std::string &str, const std::string &message) {
    LOG_WARN(_logger, "Error in SnapshotItem::" << operation << "str='" << str << "', "
                                                << "exc='" << kind << "', "
                                                << "err=" << message << "'.");
}

} // namespace ZYN
