// Bytes the CLI carries as they are: the UTF-8 test that decides whether a
// payload can travel as JSON text, and reading a file or standard input whole.
#ifndef TARVO_CLI_PAYLOAD_TEXT_H
#define TARVO_CLI_PAYLOAD_TEXT_H

#include <string>

namespace cli {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF):
// the texts a JSON string carries unchanged.
bool isUtf8(const std::string& text);

// The whole content of `path` ("-": standard input) as bytes; throws
// UsageError "cannot read the <what> '<path>'" when it cannot be read.
std::string readBytes(const std::string& path, const std::string& what);

}  // namespace cli

#endif  // TARVO_CLI_PAYLOAD_TEXT_H
