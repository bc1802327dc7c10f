/*
 * Parses one line of the agent's console log and checks it against the layout: a level tag in its
 * ANSI colour, a bracketed time stamp, the message padded to a fixed column, then key=value fields
 * in the tag's colour, sorted by key, each value quoted only when it must be. parseLogLine returns
 * either the parsed LogLine or an error naming the first break it met. LogLine::field and
 * stampMillis read the parsed parts back, the stamp as milliseconds since 1970 with no zone
 * applied.
 */
#include "sim/log_line.h"

#include <cctype>
#include <map>

namespace mp::sim {
namespace {

// Messages are padded with spaces to this width; a longer message runs past it.
constexpr std::size_t kMessageColumn = 44;

// ANSI foreground codes for each level tag; -1 for a tag not in the table.
int colourOf(std::string_view tag) {
    static const std::map<std::string_view, int> colours = {{"PANI", 31}, {"FATA", 31}, {"ERRO", 31}, {"WARN", 33},
                                                            {"INFO", 36}, {"DEBU", 37}, {"TRAC", 37}};
    auto it = colours.find(tag);
    return it == colours.end() ? -1 : it->second;
}

// The characters a value may hold unquoted; any other forces quotes.
bool bareChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// An empty string is not a run of digits.
bool digits(std::string_view s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

// YYYY-MM-DDTHH:MM:SS, then "." and one to three digits without a trailing zero.
bool validStamp(std::string_view s) {
    // Only the separators and the digit runs are checked, not the ranges, so month 13 passes.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
    // Offsets of year (four digits), month, day, hour, minute and second (two each).
    for (std::size_t i : {0u, 5u, 8u, 11u, 14u, 17u})
        if (!digits(s.substr(i, i == 0 ? 4 : 2))) return false;
    if (s.size() == 19) return true;
    const std::string_view fraction = s.substr(20);
    // The fraction needs one to three digits; a bare trailing '.' fails the digits test, and
    // "…:05.50" fails for its trailing zero.
    return s[19] == '.' && fraction.size() <= 3 && digits(fraction) && fraction.back() != '0';
}

// days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// An empty LogLine carrying the error.
Result<LogLine> broken(std::string why) { return {{}, error(std::move(why))}; }

}  // namespace

// The first field with that key; an absent key and an empty value both give "".
std::string LogLine::field(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return {};
}

long long LogLine::stampMillis() const {
    // -1 for a stamp not in the layout.
    if (!validStamp(stamp)) return -1;
    const long long days =
        daysFromCivil(std::stoll(stamp.substr(0, 4)), static_cast<unsigned>(std::stoi(stamp.substr(5, 2))),
                      static_cast<unsigned>(std::stoi(stamp.substr(8, 2))));
    long long ms = ((days * 24 + std::stoll(stamp.substr(11, 2))) * 60 + std::stoll(stamp.substr(14, 2))) * 60000 +
                   std::stoll(stamp.substr(17, 2)) * 1000;
    if (stamp.size() > 19) {
        std::string fraction = stamp.substr(20);
        // Pads the fraction on the right: ".5" gives 500 ms, ".25" gives 250 ms.
        fraction.resize(3, '0');
        ms += std::stoll(fraction);
    }
    return ms;
}

Result<LogLine> parseLogLine(std::string_view line) {
    LogLine out;
    // The tag in its colour.
    if (line.size() < 2 || line.substr(0, 2) != "\x1b[") return broken("no colour before the level tag");
    const std::size_t m = line.find('m', 2);
    // The colour must be all digits between "\x1b[" and the first 'm'.
    if (m == std::string_view::npos || !digits(line.substr(2, m - 2))) return broken("malformed colour sequence");
    const int colour = std::stoi(std::string(line.substr(2, m - 2)));
    // The tag is the four characters after the 'm'; a shorter rest gives a shorter tag, which
    // colourOf rejects.
    out.level = std::string(line.substr(m + 1, 4));
    if (colourOf(out.level) < 0) return broken("unknown level tag \"" + out.level + "\"");
    if (colourOf(out.level) != colour) return broken(out.level + " in colour " + std::to_string(colour));
    const std::string on = "\x1b[" + std::to_string(colour) + "m";
    const std::string off = "\x1b[0m";
    // Past the 'm' and the four tag characters.
    std::size_t pos = m + 5;
    if (line.substr(pos, off.size()) != off) return broken("the tag's colour is not reset");
    pos += off.size();
    // The time stamp.
    if (pos >= line.size() || line[pos] != '[') return broken("no time stamp");
    const std::size_t close = line.find(']', pos);
    if (close == std::string_view::npos) return broken("unterminated time stamp");
    out.stamp = std::string(line.substr(pos + 1, close - pos - 1));
    if (!validStamp(out.stamp)) return broken("time stamp \"" + out.stamp + "\" not in the layout");
    pos = close + 1;
    if (line.substr(pos, 1) != " ") return broken("no space after the time stamp");
    ++pos;
    // The message, padded to its column, then one space; fields after it.
    const std::string fieldStart = " " + on;
    // Fields begin at the first space followed by an escape, so everything before it is the padded
    // message.
    std::size_t fieldsAt = line.find(" \x1b[", pos);
    if (fieldsAt == std::string_view::npos) fieldsAt = line.size();
    const std::string_view padded = line.substr(pos, fieldsAt - pos);
    // At least 45 characters ending in a space: the message filled to 44, then the separator.
    if (padded.size() < kMessageColumn + 1 || padded.back() != ' ')
        return broken("message not padded to its column (" + std::to_string(padded.size()) + " characters)");
    std::string_view message = padded.substr(0, padded.size() - 1);
    // Trailing spaces are trimmed only when the message sits exactly at the column; one that ran
    // past it is kept as written. Example: "Start" padded to 44 plus a space gives back "Start".
    if (message.size() == kMessageColumn)
        while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
    out.message = std::string(message);
    pos = fieldsAt;
    std::string lastKey;
    while (pos < line.size()) {
        if (line.substr(pos, fieldStart.size()) != fieldStart) return broken("a field not in the tag's colour");
        pos += fieldStart.size();
        const std::size_t keyEnd = line.find(off, pos);
        if (keyEnd == std::string_view::npos) return broken("a field's key colour is not reset");
        std::string key(line.substr(pos, keyEnd - pos));
        // Keys must not decrease; equal neighbouring keys pass.
        if (key.empty() || key < lastKey) return broken("fields out of order at \"" + key + "\"");
        lastKey = key;
        pos = keyEnd + off.size();
        if (line.substr(pos, 1) != "=") return broken("no '=' after the key " + key);
        ++pos;
        std::string value;
        // A quoted value takes \n, \r, \t and \xHH escapes; any other escaped character stands for
        // itself.
        if (pos < line.size() && line[pos] == '"') {
            ++pos;
            for (;;) {
                if (pos >= line.size()) return broken("unterminated quoted value of " + key);
                const char c = line[pos++];
                if (c == '"') break;
                if (c != '\\') {
                    value += c;
                    continue;
                }
                if (pos >= line.size()) return broken("a lone backslash in " + key);
                const char e = line[pos++];
                switch (e) {
                    case 'n':
                        value += '\n';
                        break;
                    case 'r':
                        value += '\r';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    case 'x':
                        if (pos + 2 > line.size()) return broken("short \\x escape in " + key);
                        value += static_cast<char>(std::stoi(std::string(line.substr(pos, 2)), nullptr, 16));
                        pos += 2;
                        break;
                    default:
                        value += e;
                        break;
                }
            }
            // A quoted value made only of bare characters is rejected, and so is an empty quoted
            // value; an unquoted value may be empty.
            bool plain = true;
            for (char c : value) plain = plain && bareChar(c);
            if (plain) return broken("value of " + key + " quoted without need");
        } else {
            // An unquoted value runs to the next space, and each character must be bare.
            while (pos < line.size() && line[pos] != ' ') {
                if (!bareChar(line[pos])) return broken("value of " + key + " needs quotes");
                value += line[pos++];
            }
        }
        out.fields.emplace_back(std::move(key), std::move(value));
    }
    return {std::move(out), {}};
}

}  // namespace mp::sim
