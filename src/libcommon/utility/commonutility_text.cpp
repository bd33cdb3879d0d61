// CommonUtility: text conversions, Base64, case, trimming, searching and splitting.
#include "libcommon/utility/commonutility.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/UnicodeConverter.h>

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <sstream>

namespace ZYN {

namespace {

// Whitespace of the classic locale; wide characters are classified whole.
template<class Char>
bool isSpace(Char c) {
    // Matches the space character and the codes 9 to 13 (tab, newline, vertical tab, form feed,
    // carriage return).
    return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

// Case folding of the classic locale: A to Z only, whatever locale the program runs with.
template<class Char>
Char foldChar(Char c) {
    // Anything outside A to Z is unchanged, e.g. 'É', so the Insensitive functions ignore only
    // ASCII case.
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// ASCII-only mirror of foldChar, used by toUpper.
char upperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

template<class Char>
bool equalFolded(Char a, Char b) {
    return foldChar(a) == foldChar(b);
}

template<class String>
String ltrimT(const String &str) {
    // "  a b " gives "a b "; an all-space string gives an empty one.
    auto it = std::find_if(str.begin(), str.end(), [](auto c) { return !isSpace(c); });
    return String(it, str.end());
}

template<class String>
String rtrimT(const String &str) {
    auto it = std::find_if(str.rbegin(), str.rend(), [](auto c) { return !isSpace(c); });
    // base() points one past the last non-space character. For an all-space string it equals
    // begin(), giving an empty result.
    return String(str.begin(), it.base());
}

template<class String, class Eq>
bool startsWithT(const String &str, const String &prefix, Eq eq) {
    // An empty prefix returns false, never true, so startsWith(x, "") is false.
    if (prefix.empty() || prefix.size() > str.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), str.begin(), eq);
}

template<class String, class Eq>
bool endsWithT(const String &str, const String &suffix, Eq eq) {
    if (suffix.empty() || suffix.size() > str.size()) return false;
    // Reverse iterators line both strings up at their ends.
    return std::equal(suffix.rbegin(), suffix.rend(), str.rbegin(), eq);
}

template<class String, class Eq>
bool containsT(const String &str, const String &needle, Eq eq) {
    if (needle.empty() || needle.size() > str.size()) return false;
    // An empty needle returns false, as in startsWithT.
    return std::search(str.begin(), str.end(), needle.begin(), needle.end(), eq) != str.end();
}

template<class String>
std::vector<String> splitStrT(const String &str, const String &sep) {
    std::vector<String> pieces;
    // An empty separator would match everywhere, so the whole string is returned as one piece.
    if (sep.empty()) {
        pieces.push_back(str);
        return pieces;
    }
    size_t start = 0;
    for (size_t pos = str.find(sep); pos != String::npos; pos = str.find(sep, start)) {
        pieces.push_back(str.substr(start, pos - start));
        // Searching resumes after the whole separator, so overlapping matches are not counted.
        start = pos + sep.size();
    }
    pieces.push_back(str.substr(start));
    return pieces;
}

template<class Bytes>
void encodeBase64(const Bytes &bytes, std::string &base64) {
    base64.clear();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Line length 0 turns off the encoder's line breaks, keeping the output on one line.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // close flushes the last partial group and its padding; it must come before out.str().
    encoder.close();
    base64 = out.str();
}

template<class Bytes>
void decodeBase64(const std::string &base64, Bytes &bytes) {
    // The output is cleared first, so failing input leaves only the bytes decoded before the
    // failure.
    bytes.clear();
    std::istringstream in(base64);
    Poco::Base64Decoder decoder(in);
    decoder >> std::noskipws;
    char c = 0;
    while (decoder.get(c)) bytes.push_back(static_cast<typename Bytes::value_type>(c));
    // A stream that stopped on bad input, not at its end, is bad base64.
    if (decoder.bad()) throw Poco::DataFormatException("Invalid base64 text");
}

} // namespace

SyncName CommonUtility::s2ws(const std::string &str) {
    // Returns the text unchanged, as a SyncName.
    return str;
}

std::string CommonUtility::ws2s(const SyncName &str) {
    return str;
}

// Converts wide text to UTF-8 through Poco.
std::string CommonUtility::ws2s(const std::wstring &str) {
    std::string utf8;
    Poco::UnicodeConverter::convert(str, utf8);
    return utf8;
}

std::wstring CommonUtility::toWString(const std::string &utf8) {
    std::wstring wide;
    Poco::UnicodeConverter::convert(utf8, wide);
    return wide;
}

bool CommonUtility::isValidUtf8(const std::string &str) {
    // Qt replaces every invalid sequence (overlong forms and surrogates included): valid text round-trips.
    const QByteArray bytes = QByteArray::fromRawData(str.data(), static_cast<qsizetype>(str.size()));
    // fromRawData avoids a copy; the text is valid only if decoding and re-encoding give the same
    // bytes.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

SyncName Str2SyncName(const std::string &str) {
    return CommonUtility::s2ws(str);
}

void CommonUtility::strToBase64(const std::string &str, std::string &base64) {
    encodeBase64(str, base64);
}

void CommonUtility::wstrToBase64(const SyncName &str, std::string &base64) {
    // The SyncName overload of ws2s returns the bytes unchanged, so they are encoded as they are.
    encodeBase64(ws2s(str), base64);
}

void CommonUtility::wstrToBase64(const std::wstring &str, std::string &base64) {
    encodeBase64(ws2s(str), base64);
}

void CommonUtility::bytesToBase64(const std::vector<unsigned char> &bytes, std::string &base64) {
    encodeBase64(bytes, base64);
}

void CommonUtility::base64ToStr(const std::string &base64, std::string &str) {
    decodeBase64(base64, str);
}

void CommonUtility::base64ToWStr(const std::string &base64, SyncName &str) {
    std::string utf8;
    decodeBase64(base64, utf8);
    // The decoded bytes become the name unchanged, with no UTF-8 check.
    str = s2ws(utf8);
}

void CommonUtility::base64ToWStr(const std::string &base64, std::wstring &str) {
    std::string utf8;
    decodeBase64(base64, utf8);
    str = toWString(utf8);
}

void CommonUtility::base64ToBytes(const std::string &base64, std::vector<unsigned char> &bytes) {
    decodeBase64(base64, bytes);
}

QByteArray CommonUtility::toQByteArray(int value) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // QDataStream writes a 4-byte big-endian qint32 by default: 1 becomes 00 00 00 01.
    stream << static_cast<qint32>(value);
    return bytes;
}

int CommonUtility::toInt(QByteArray byteArray) {
    // Fewer than 4 bytes gives 0; bytes past the first four are ignored.
    if (byteArray.size() < 4) return 0;
    QDataStream stream(&byteArray, QIODevice::ReadOnly);
    qint32 value = 0;
    stream >> value;
    return value;
}

std::string CommonUtility::toUpper(const std::string &str) {
    std::string result(str);
    // ASCII letters only: "é" and "ß" stay as they are.
    for (char &c : result) c = upperChar(c);
    return result;
}

std::string CommonUtility::toLower(const std::string &str) {
    std::string result(str);
    for (char &c : result) c = foldChar(c);
    return result;
}

std::string CommonUtility::ltrim(const std::string &str) {
    return ltrimT(str);
}

std::string CommonUtility::rtrim(const std::string &str) {
    return rtrimT(str);
}

std::string CommonUtility::trim(const std::string &str) {
    // Trims the right side first, then the left; either order gives the same result.
    return ltrim(rtrim(str));
}

std::wstring CommonUtility::ltrim(const std::wstring &str) {
    return ltrimT(str);
}

std::wstring CommonUtility::rtrim(const std::wstring &str) {
    return rtrimT(str);
}

std::wstring CommonUtility::trim(const std::wstring &str) {
    return ltrim(rtrim(str));
}

bool CommonUtility::startsWith(const std::string &str, const std::string &prefix) {
    return startsWithT(str, prefix, std::equal_to<char>());
}

bool CommonUtility::startsWith(const std::wstring &str, const std::wstring &prefix) {
    return startsWithT(str, prefix, std::equal_to<wchar_t>());
}

bool CommonUtility::startsWithInsensitive(const std::string &str, const std::string &prefix) {
    return startsWithT(str, prefix, equalFolded<char>);
}

bool CommonUtility::startsWithInsensitive(const std::wstring &str, const std::wstring &prefix) {
    return startsWithT(str, prefix, equalFolded<wchar_t>);
}

bool CommonUtility::endsWith(const std::string &str, const std::string &suffix) {
    return endsWithT(str, suffix, std::equal_to<char>());
}

bool CommonUtility::endsWith(const std::wstring &str, const std::wstring &suffix) {
    return endsWithT(str, suffix, std::equal_to<wchar_t>());
}

bool CommonUtility::endsWithInsensitive(const std::string &str, const std::string &suffix) {
    return endsWithT(str, suffix, equalFolded<char>);
}

bool CommonUtility::endsWithInsensitive(const std::wstring &str, const std::wstring &suffix) {
    return endsWithT(str, suffix, equalFolded<wchar_t>);
}

bool CommonUtility::contains(const std::string &str, const std::string &needle) {
    return containsT(str, needle, std::equal_to<char>());
}

bool CommonUtility::contains(const std::wstring &str, const std::wstring &needle) {
    return containsT(str, needle, std::equal_to<wchar_t>());
}

bool CommonUtility::containsInsensitive(const std::string &str, const std::string &needle) {
    return containsT(str, needle, equalFolded<char>);
}

bool CommonUtility::containsInsensitive(const std::wstring &str, const std::wstring &needle) {
    return containsT(str, needle, equalFolded<wchar_t>);
}

std::vector<std::string> CommonUtility::splitStr(const std::string &str, const std::string &sep) {
    return splitStrT(str, sep);
}

std::vector<std::wstring> CommonUtility::splitStr(const std::wstring &str, const std::wstring &sep) {
    return splitStrT(str, sep);
}

QString CommonUtility::escape(const QString &text) {
    return text.toHtmlEscaped();
}

QString CommonUtility::truncateLongText(const QString &text) {
    constexpr qsizetype maxLength = 2048;
    // The limit counts UTF-16 units: a 3000-unit text becomes 2048 units plus the 12-character
    // suffix, 2060 in all.
    if (text.size() <= maxLength) return text;
    return text.left(maxLength) + QStringLiteral(" (truncated)");
}

} // namespace ZYN
