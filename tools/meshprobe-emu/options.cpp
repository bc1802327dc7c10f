/*
 * Turns argv into EmuOptions. Each option with a value maps to a Setter that parses and stores it,
 * and each switch maps to a bool. Both maps are flattened into a getopt_long table whose return
 * codes index an Action list. The first problem ends parsing with a message in
 * ParseOutcome::error, and the options stored so far stay as they are; --help ends it at once with
 * help set. Numbers pass through parseNumber, versions through parseDotted and block lists through
 * parseList, each with its own upper bound.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

namespace mp::emu {
namespace {

// Accepts a whole string as an unsigned number no greater than max, or nothing; an empty string is
// refused before strtoul sees it.
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);  // decimal or 0x...
    // strtoul would take "-1" and wrap it to the largest value, hence the sign test; a value past
    // unsigned long sets errno, and trailing text such as "12ms" leaves end short of the
    // terminator.
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return std::nullopt;
    return v;
}

// Splits at dots into exactly parts bytes, each 0..255: "1.2.3" with 3 parts gives {1,2,3}, while
// "1.2", "1..2" and "1.256.3" give nothing.
std::optional<std::vector<std::uint8_t>> parseDotted(const std::string& text, std::size_t parts) {
    std::vector<std::uint8_t> out;
    std::stringstream ss(text);
    std::string piece;
    while (std::getline(ss, piece, '.')) {
        auto v = parseNumber(piece, 255);
        if (!v) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*v));
    }
    // getline yields no empty piece after a final dot, so "1.2.3." would count three parts; the
    // last-character test refuses it. Empty text yields no piece and fails the count before back()
    // is reached.
    if (out.size() != parts || text.back() == '.') return std::nullopt;
    return out;
}

// Comma-separated block indexes up to 2^24 go into a set, so repeats merge: "4,2,4" gives {2,4}.
// An empty piece ("1,,2") fails in parseNumber, but a trailing comma ("1,2,") yields no empty
// piece and is accepted.
std::optional<std::set<std::size_t>> parseList(const std::string& text) {
    std::set<std::size_t> out;
    std::stringstream ss(text);
    std::string piece;
    while (std::getline(ss, piece, ',')) {
        auto v = parseNumber(piece, 1u << 24);
        if (!v) return std::nullopt;
        out.insert(*v);
    }
    // An empty value gives no piece at all, so it is refused here rather than clearing the list.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

// Each option listed needs an entry in the valued or flags table of parseOptions to be accepted;
// parseOptions sets none of the quoted defaults itself.
const char* usageText() {
    return R"(Usage: meshprobe-emu [options]

Plays the Zigbee network co-processor on a pseudo-terminal. Prints the slave
path (open it as the serial device, e.g. meshprobe -d PATH) and answers until
SIGTERM/SIGINT, or until an update was acknowledged with --exit-after-update.
Numbers may be decimal or 0x-prefixed. Block indexes count from 0.

Output:
  --path-file F         write the slave path to F instead of standard output
  --trace F             append one line per event to F
  --image-out F         write the image received by XMODEM to F (at EOT)
  --exit-after-update   exit 0 once the DFU result was acknowledged
  --verbose             events also on standard error
  --remove-when-orphaned D  at exit, remove directory D if the parent process
                        has gone (a test harness that died keeps no files)
  --help                this text

Network:
  --network F           simulate the Zigbee network of scenario file F (JSON):
                        network information, device and endpoint information,
                        attribute sets and per-request faults (docs/emulator.md)

Chip:
  --status S            status of ping and version answers (default 0x00;
                        0x98 no image, 0x96 invalid image)
  --fw-version X.Y.Z    firmware version in the version answer (default 1.2.3)
  --stack-version X.Y   Zigbee stack version (default 6.7)
  --trans-rev N         version answer byte 1 (default 0x01)
  --product-id N        version answer byte 2 (default 0x02)
  --version-length N    data bytes of the version answer, status included (default 8)
  --reset-status S      status of the reset answer (default 0x00)
  --btl-status S        status of the bootloader start answer (default 0x00)
  --dfu-status S        status of the DFU start answer (default 0x00; 0 enters XMODEM)
  --dfu-result S        status carried by the DFU result event (default 0x00)
  --update-version X.Y.Z  firmware after an acknowledged update (default --fw-version)
  --first-c-delay-ms N  the first 'C' N ms after entering the update (default 0)
  --c-interval-ms N     'C' repeat while waiting for the first block (default 1000)
  --dfu-result-delay-ms N  EOT answer to DFU result event (default 100)
  --block-timeout-ms N  a block that stops arriving is NAKed after N ms (default 1000)
  --c-with-dfu-answer   send the first 'C' in the same write as the DFU-start answer
  --expect-image F      refuse the update (DFU result 0x43, no "updated") unless the
                        received image is exactly F padded with 0x00; an empty
                        transfer is always refused
  --receiver "CMD ARGS" run CMD (split at spaces, no shell) as the XMODEM receiver
                        on a line of its own (a socket pair), relayed to the line,
                        for example --receiver "rx -X -c -q image.bin"; its exit
                        status 0 counts as a complete transfer; not together with
                        --expect-image (the received file is the program's)

Faults:
  --silent              never answer a request
  --delay-ms N          wait N ms before every answer frame
  --noise               garbage bytes (never 0xAA) before every frame
  --split               write frames in several pieces with short pauses
  --silent-reset        no answer to the reset request
  --refuse-blocks I,J   NAK these block indexes once each
  --refuse-always I     NAK block I every time
  --cancel-at I         answer CAN to block I
  --no-c                never send 'C'
  --silent-after-blocks K  answer nothing (blocks, EOT) once K blocks were accepted
  --silent-eot          no answer to EOT
  --eot-answer B        answer EOT with byte B (default 0x06 ACK)
  --no-dfu-result       no DFU result event after the EOT
  --slow-ack-ms N       wait N ms before every block answer
)";
}

ParseOutcome parseOptions(int argc, char** argv) {
    // out is filled in place and returned on every path, so a caller must check help and error
    // before using options.
    ParseOutcome out;
    EmuOptions& o = out.options;
    chip::ChipOptions& c = o.chip;
    chip::FaultOptions& f = o.faults;

    using Setter = std::function<bool(const std::string&)>;
    // Setter factories: each binds a reference to one field and returns a callable that parses a
    // value into it, stores only on success and reports success. The references point into out and
    // are used only inside this function.
    auto u8 = [](std::uint8_t& dst) {
        return Setter([&dst](const std::string& v) {
            auto n = parseNumber(v, 255);
            if (n) dst = static_cast<std::uint8_t>(*n);
            return n.has_value();
        });
    };
    // Durations up to 3600000 ms, one hour.
    auto ms = [](std::chrono::milliseconds& dst) {
        return Setter([&dst](const std::string& v) {
            auto n = parseNumber(v, 3600000);
            if (n) dst = std::chrono::milliseconds(*n);
            return n.has_value();
        });
    };
    // Block indexes up to 2^24 = 16777216, stored in an optional that stays empty unless the
    // option is given.
    auto index = [](std::optional<std::size_t>& dst) {
        return Setter([&dst](const std::string& v) {
            auto n = parseNumber(v, 1u << 24);
            if (n) dst = *n;
            return n.has_value();
        });
    };
    // Stores the text even when it is empty, but an empty value is reported as bad.
    auto text = [](std::string& dst) {
        return Setter([&dst](const std::string& v) {
            dst = v;
            return !v.empty();
        });
    };
    // X.Y.Z into three bytes: "1.2.3" gives {1, 2, 3}.
    auto fwVersion = [](chip::FirmwareVersion& dst) {
        return Setter([&dst](const std::string& v) {
            auto p = parseDotted(v, 3);
            if (p) dst = {(*p)[0], (*p)[1], (*p)[2]};
            return p.has_value();
        });
    };

    // Options that take a value. The key, dashes included, is what error messages show; the key
    // minus its first two characters is the getopt_long name.
    std::map<std::string, Setter> valued = {
        {"--path-file", text(o.pathFile)},
        {"--trace", text(o.trace)},
        {"--image-out", text(c.imageOut)},
        {"--remove-when-orphaned", text(o.orphanDir)},
        {"--network", text(o.networkFile)},
        {"--status", u8(c.status)},
        {"--fw-version", fwVersion(c.fw)},
        {"--stack-version",
         [&c](const std::string& v) {
             // X.Y into two bytes, as in 6.7.
             auto p = parseDotted(v, 2);
             if (p) c.stack = {(*p)[0], (*p)[1]};
             return p.has_value();
         }},
        {"--trans-rev", u8(c.transRev)},
        {"--product-id", u8(c.productId)},
        {"--version-length",
         [&c](const std::string& v) {
             // Up to 255 data bytes, the status byte included.
             auto n = parseNumber(v, 255);
             if (n) c.versionLength = *n;
             return n.has_value();
         }},
        {"--reset-status", u8(c.resetStatus)},
        {"--btl-status", u8(c.btlStatus)},
        {"--dfu-status", u8(c.dfuStatus)},
        {"--dfu-result", u8(c.dfuResult)},
        {"--update-version",
         [&c](const std::string& v) {
             auto p = parseDotted(v, 3);
             if (p) c.updateVersion = chip::FirmwareVersion{(*p)[0], (*p)[1], (*p)[2]};
             return p.has_value();
         }},
        {"--first-c-delay-ms", ms(c.firstCDelay)},
        {"--c-interval-ms", ms(c.cInterval)},
        {"--dfu-result-delay-ms", ms(c.dfuResultDelay)},
        {"--block-timeout-ms", ms(c.blockTimeout)},
        {"--expect-image", text(c.expectImage)},
        {"--receiver",
         [&o](const std::string& v) {
             // Cleared first, so a repeated --receiver replaces the command instead of appending
             // to it.
             o.receiver.clear();
             std::stringstream ss(v);
             // Split at any whitespace with no quoting: "rx -X -c" becomes three words. A value of
             // spaces only yields no word and is refused.
             for (std::string word; ss >> word;) o.receiver.push_back(word);
             return !o.receiver.empty();
         }},
        {"--delay-ms", ms(f.delay)},
        {"--refuse-blocks",
         [&f](const std::string& v) {
             // The whole set is replaced, so two --refuse-blocks options do not combine.
             auto l = parseList(v);
             if (l) f.refuseBlocks = *l;
             return l.has_value();
         }},
        {"--refuse-always", index(f.refuseAlways)},
        {"--cancel-at", index(f.cancelAt)},
        {"--silent-after-blocks", index(f.silentAfterBlocks)},
        {"--eot-answer", u8(f.eotAnswer)},
        {"--slow-ack-ms", ms(f.slowAck)},
    };
    // Switches: giving one sets its bool to true, and nothing here sets one back to false.
    std::map<std::string, bool*> flags = {
        {"--exit-after-update", &o.exitAfterUpdate},
        {"--verbose", &o.verbose},
        {"--silent", &f.silent},
        {"--noise", &f.noise},
        {"--split", &f.split},
        {"--silent-reset", &f.silentReset},
        {"--no-c", &f.noC},
        {"--silent-eot", &f.silentEot},
        {"--no-dfu-result", &f.noDfuResult},
        {"--c-with-dfu-answer", &c.cWithDfuAnswer},
    };

    // glibc's getopt_long reads the command line: "--name value" or
    // "--name=value", switches without a value, "--" ends the options. "+"
    // stops at the first non-option (an error here), ":" tells a missing
    // value from an unknown option; the messages are ours (opterr = 0).
    struct Action {
        // Which entry a getopt_long return code stands for: name points at the map key for
        // messages, and exactly one of set and flag is non-null.
        const std::string* name;
        Setter* set;  // a value option
        bool* flag;   // a switch
    };
    // Codes from 256 up cannot collide with 'h', ':' or '?', so r - kFirstAction is always an
    // index into actions.
    constexpr int kFirstAction = 256;  // above every short option character
    std::vector<Action> actions;
    std::vector<option> table;
    // std::map nodes do not move, so the c_str() pointers in table and the pointers in actions
    // stay valid through the loop. Entries go into table and actions in step, so each code leads
    // back to its own option.
    for (auto& [name, set] : valued) {
        table.push_back(
            {name.c_str() + 2, required_argument, nullptr, kFirstAction + static_cast<int>(actions.size())});
        actions.push_back({&name, &set, nullptr});
    }
    for (auto& [name, flag] : flags) {
        table.push_back({name.c_str() + 2, no_argument, nullptr, kFirstAction + static_cast<int>(actions.size())});
        actions.push_back({&name, nullptr, flag});
    }
    // --help is the only entry that returns a plain character; the all-null entry ends the table,
    // as getopt_long requires.
    table.push_back({"help", no_argument, nullptr, 'h'});
    table.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    // optind 0 makes glibc reinitialise its scanner, which matters when parseOptions runs more
    // than once in a process.
    optind = 0;  // start afresh
    // glibc also accepts an unambiguous prefix of a long name, such as --verb for --verbose; an
    // ambiguous one like --ver comes back as '?'.
    for (int r; (r = ::getopt_long(argc, argv, "+:h", table.data(), nullptr)) != -1;) {
        // optind has moved past what was consumed, so this is the option word for switches,
        // unknown options and a missing value. For "--trace F" it would be F, which is why a
        // stored value's messages use a.name instead.
        const std::string arg = argv[optind - 1];
        const std::string name = arg.substr(0, arg.find('='));
        if (r == 'h') {
            out.help = true;
            return out;
        }
        // --trace as the last argument lands here and yields "--trace needs a value".
        if (r == ':') {
            out.error = name + " needs a value";
            return out;
        }
        if (r == '?') {
            // optopt 0 marks an unknown long name and a single-dash word marks an unknown short
            // option ("-x"). Otherwise a known switch was given "=value": "--verbose=1" reports
            // "--verbose takes no value".
            if (optopt == 0 || arg.rfind("--", 0) != 0)
                out.error = "unknown option " + (optopt == 0 ? name : std::string("-") + static_cast<char>(optopt));
            else
                out.error = name + " takes no value";
            return out;
        }
        const Action& a = actions[static_cast<std::size_t>(r - kFirstAction)];
        if (a.flag) {
            *a.flag = true;
        } else if (!(*a.set)(optarg)) {
            // The raw value is shown, e.g. "bad value for --status: 0x100", since 256 exceeds the
            // byte limit.
            out.error = "bad value for " + *a.name;
            out.error += ": ";
            out.error += optarg;
            return out;
        }
    }
    // The leading '+' made getopt_long stop at the first non-option word, and "--" ends options
    // too; anything left over, such as a stray "image.bin", is refused.
    if (optind < argc) {
        out.error = std::string("unknown option ") + argv[optind];
        return out;
    }
    // The emulator never sees what an external receiver wrote, so it could
    // not refuse a wrong image: the pair would pass any image as good.
    if (!o.receiver.empty() && !c.expectImage.empty()) {
        out.error = "--expect-image cannot be used with --receiver";
        return out;
    }
    // Applied after all validation, and only to the 'C' interval; the other durations may stay 0.
    if (c.cInterval.count() == 0) c.cInterval = std::chrono::milliseconds(1);  // never a busy loop
    return out;
}

}  // namespace mp::emu
