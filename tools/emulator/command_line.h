// A small command-line option reader shared by the emulator executable and
// the tarvo-push command: long options, --help text, usage errors.
#ifndef TARVO_EMULATOR_COMMAND_LINE_H
#define TARVO_EMULATOR_COMMAND_LINE_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace emulator {

// A mistake in the arguments: the program prints the text and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionDef {
    std::string name;       // without the leading "--"
    std::string valueName;  // empty: a switch that takes no value
    std::string help;
    bool repeatable = false;
};

// Reads "--name value", "--name=value" and switches; "-h" and "--help" are
// always understood. Positional arguments are refused. Not thread-safe; one
// object per parse.
class CommandLine {
public:
    CommandLine(std::string usage, std::string summary, std::vector<OptionDef> options);

    // Reads argv[first..argc). Throws UsageError naming the bad argument.
    void parse(int argc, char** argv, int first = 1);

    bool helpRequested() const { return m_help; }
    std::string help() const;

    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = std::string()) const;
    std::vector<std::string> values(const std::string& name) const;
    // A whole number within [min, max]; throws UsageError otherwise.
    std::int64_t number(const std::string& name, std::int64_t fallback, std::int64_t min,
                        std::int64_t max) const;
    std::uint16_t port(const std::string& name, std::uint16_t fallback = 0) const;
    // Throws UsageError when the option is missing.
    std::string required(const std::string& name) const;

private:
    const OptionDef* find(const std::string& name) const;

    std::string m_usage;
    std::string m_summary;
    std::vector<OptionDef> m_options;
    std::map<std::string, std::vector<std::string>> m_values;
    bool m_help = false;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_COMMAND_LINE_H
