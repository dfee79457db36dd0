// The command-line option reader of the emulator and the CLI.
#include "emulator/command_line.h"

#include <algorithm>
#include <sstream>

namespace emulator {

CommandLine::CommandLine(std::string usage, std::string summary, std::vector<OptionDef> options)
    : m_usage(std::move(usage)), m_summary(std::move(summary)), m_options(std::move(options)) {}

const OptionDef* CommandLine::find(const std::string& name) const {
    for (const OptionDef& def : m_options)
        if (def.name == name) return &def;
    return nullptr;
}

void CommandLine::parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            m_help = true;
            continue;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
            throw UsageError("unexpected argument '" + arg + "'");
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        const std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        const OptionDef* def = find(name);
        if (!def) throw UsageError("unknown option '--" + name + "'");
        if (def->valueName.empty()) {
            if (inlineValue) throw UsageError("option '--" + name + "' takes no value");
            value = "1";
        } else if (!inlineValue) {
            if (i + 1 >= argc)
                throw UsageError("option '--" + name + "' needs a value (" + def->valueName + ")");
            value = argv[++i];
        }
        auto& slot = m_values[name];
        if (!slot.empty() && !def->repeatable) throw UsageError("option '--" + name + "' given twice");
        slot.push_back(value);
    }
}

std::string CommandLine::help() const {
    std::ostringstream out;
    out << "usage: " << m_usage << "\n\n" << m_summary << "\n";
    if (!m_options.empty()) out << "\noptions:\n";
    std::size_t width = 0;
    auto left = [](const OptionDef& def) {
        return "--" + def.name + (def.valueName.empty() ? "" : " " + def.valueName);
    };
    for (const OptionDef& def : m_options) width = std::max(width, left(def).size());
    for (const OptionDef& def : m_options) {
        const std::string l = left(def);
        out << "  " << l << std::string(width - l.size() + 2, ' ') << def.help
            << (def.repeatable ? " (repeatable)" : "") << "\n";
    }
    out << "  --help" << std::string(width > 4 ? width - 4 : 2, ' ') << "this text\n";
    return out.str();
}

bool CommandLine::has(const std::string& name) const { return m_values.count(name) != 0; }

std::string CommandLine::value(const std::string& name, const std::string& fallback) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? fallback : it->second.back();
}

std::vector<std::string> CommandLine::values(const std::string& name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

std::int64_t CommandLine::number(const std::string& name, std::int64_t fallback, std::int64_t min,
                                 std::int64_t max) const {
    if (!has(name)) return fallback;
    const std::string text = value(name);
    std::size_t used = 0;
    long long parsed = 0;
    try {
        parsed = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size())
        throw UsageError("option '--" + name + "' needs a whole number, not '" + text + "'");
    if (parsed < min || parsed > max)
        throw UsageError("option '--" + name + "' must be between " + std::to_string(min) + " and " +
                         std::to_string(max) + ", not " + text);
    return parsed;
}

std::uint16_t CommandLine::port(const std::string& name, std::uint16_t fallback) const {
    return static_cast<std::uint16_t>(number(name, fallback, 0, 65535));
}

std::string CommandLine::required(const std::string& name) const {
    if (!has(name)) throw UsageError("option '--" + name + "' is required");
    return value(name);
}

}  // namespace emulator
