#include "Qel/Printed.hpp"

#include <cstdio>

namespace tarnwick {

namespace {

const char* const controlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",  "t",  "n",
                                      "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void showPrec(std::string& out, int /*prec*/, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto code = static_cast<unsigned char>(text[i]);
        const bool nextIsDigit = i + 1 < text.size() && isDigit(text[i + 1]);
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code >= 32 && code < 127) {
            out += static_cast<char>(code);
        } else if (code < 32) {
            out += '\\';
            out += controlNames[code];
            if (code == 14 && i + 1 < text.size() && text[i + 1] == 'H') {
                out += "\\&";
            }
        } else if (code == 127) {
            out += "\\DEL";
        } else {
            out += '\\';
            out += std::to_string(code);
            if (nextIsDigit) {
                out += "\\&";
            }
        }
    }
    out += '"';
}

void showPrec(std::string& out, int prec, std::int64_t n) {
    const bool parens = n < 0 && prec > 6;
    if (parens) {
        out += '(';
    }
    out += std::to_string(n);
    if (parens) {
        out += ')';
    }
}

void showPrec(std::string& out, int /*prec*/, bool b) { out += b ? "True" : "False"; }

void showPrec(std::string& out, int /*prec*/, const Uri& uri) {
    Uri shown = uri;
    if (shown.authority) {
        std::string& info = shown.authority->userInfo;
        const std::size_t colon = info.find(':');
        if (colon != std::string::npos && colon + 2 < info.size()) {
            info = info.substr(0, colon) + ":...@";
        }
    }
    out += shown.text();
}

void showRecord(std::string& out, int prec, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& fields) {
    if (prec >= argPrec) {
        out += '(';
    }
    out += name;
    out += " {";
    bool first = true;
    for (const auto& [field, value] : fields) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += field;
        out += " = ";
        out += value;
    }
    out += '}';
    if (prec >= argPrec) {
        out += ')';
    }
}

// Placeholders until the full printers of doubles and times are in.
void showPrec(std::string& out, int /*prec*/, double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    out += buffer;
}

void showPrec(std::string& out, int /*prec*/, const UtcTime& t) { out += std::to_string(t.nanos); }

void showPrec(std::string& out, int /*prec*/, const ZonedTime& t) { out += std::to_string(t.year); }

}  // namespace tarnwick
