// tarvo-push send: posts one message to a local push service's sender API.
#include <iostream>

#include "commands.h"
#include "emulator/push_crypto.h"
#include "host_options.h"
#include "http_client.h"
#include "payload_text.h"

namespace cli {
namespace {

// The payload member of the message: "payload" for text that JSON carries
// unchanged, "payloadBase64" for any bytes.
void addPayload(const CommandLine& args, JsonValue& message) {
    const char* sources[] = {"payload", "payload-base64", "payload-file"};
    int given = 0;
    for (const char* source : sources) given += args.has(source) ? 1 : 0;
    if (given == 0)
        throw UsageError("option '--payload' is required (or --payload-base64 or --payload-file)");
    if (given > 1) throw UsageError("give only one of --payload, --payload-base64 or --payload-file");
    if (args.has("payload")) {
        const std::string text = args.value("payload");
        // JSON would carry such bytes changed (as U+FFFD); refuse rather than alter them.
        if (!isUtf8(text))
            throw UsageError(
                "the --payload text is not UTF-8; give its bytes with --payload-base64 or --payload-file");
        message["payload"] = text;
    } else if (args.has("payload-base64")) {
        const std::string text = args.value("payload-base64");
        if (!emulator::fromBase64Strict(text))
            throw UsageError("the --payload-base64 text '" + text + "' is not Base64");
        message["payloadBase64"] = text;
    } else {
        message["payloadBase64"] = emulator::toBase64(readBytes(args.value("payload-file"), "payload file"));
    }
}

}  // namespace

int runSend(int argc, char** argv) {
    CommandLine args(
        "tarvo-push send (--user ID | --reg-id ID | --topic T | --alias A)\n"
        "                (--payload TEXT | --payload-base64 B64 | --payload-file FILE) [options]\n"
        "       tarvo-push send --body JSON|@FILE [options]",
        "Posts a message to the sender API of a tarvo-push-emulator and prints its answer\n"
        "(the message id and the devices it reached) as JSON. A message that reached no\n"
        "device is no failure (exit 0), but is said so on standard error.",
        {
            {"api", "URL", "sender API base URL, e.g. http://127.0.0.1:8080 (a trailing /v1/ is fine)"},
            {"emulator", "FILE",
             "take the sender API's URL from a tarvo-push-emulator --info-file "
             "(default: $TARVO_EMULATOR)"},
            {"user", "ID", "send to this device (user id)"},
            {"reg-id", "ID", "send to the device with this registration id"},
            {"topic", "TOPIC", "send to every device subscribed to the topic"},
            {"alias", "ALIAS", "send to every device with the alias"},
            {"payload", "TEXT", "the message content (UTF-8 text)"},
            {"payload-base64", "B64", "the message content as Base64, for bytes that are not text"},
            {"payload-file", "FILE", "the message content, the bytes of FILE ('-': standard input)"},
            {"category", "TEXT", "message category"},
            {"notify-type", "N", "notifyType of the message (default 0)"},
            {"pass-through", "N", "passThrough of the message (default 0)"},
            {"no-ack", "", "ask the device not to acknowledge"},
            {"body", "JSON",
             "post this JSON as it is instead, or the bytes of a file as @FILE ('@-': stdin)"},
            {"timeout", "MS", "request timeout (default 5000)"},
        });
    std::string url;
    std::string body;
    long timeout = 5000;
    try {
        args.parse(argc, argv);
        if (args.helpRequested()) {
            std::cout << args.help();
            return 0;
        }
        url = senderApiFrom(args) + "/v1/messages";
        timeout = static_cast<long>(args.number("timeout", 5000, 1, 600000));
        const char* targets[][2] = {
            {"user", "userId"}, {"reg-id", "regId"}, {"topic", "topic"}, {"alias", "alias"}};
        if (args.has("body")) {
            for (const auto& t : targets)
                if (args.has(t[0])) throw UsageError("--body cannot be combined with --" + std::string(t[0]));
            body = args.value("body");
            if (!body.empty() && body[0] == '@') body = readBytes(body.substr(1), "body file");
        } else {
            JsonValue message = JsonValue::object();
            int count = 0;
            for (const auto& t : targets) {
                if (!args.has(t[0])) continue;
                ++count;
                message[t[1]] = args.value(t[0]);
            }
            if (count != 1) throw UsageError("give exactly one of --user, --reg-id, --topic or --alias");
            addPayload(args, message);
            if (args.has("category")) message["category"] = args.value("category");
            if (args.has("notify-type"))
                message["notifyType"] = static_cast<int>(args.number("notify-type", 0, INT32_MIN, INT32_MAX));
            if (args.has("pass-through"))
                message["passThrough"] =
                    static_cast<int>(args.number("pass-through", 0, INT32_MIN, INT32_MAX));
            if (args.has("no-ack")) message["needAck"] = false;
            body = jsonLine(message);
        }
    } catch (const UsageError& e) {
        std::cerr << "tarvo-push send: " << e.what() << "\n(see tarvo-push send --help)\n";
        return 2;
    }

    const HttpResult result = httpRequest("POST", url, body, timeout);
    if (!result.transferred) {
        std::cerr << "tarvo-push send: no answer from " << url << ": " << result.error << "\n";
        return 1;
    }
    JsonValue answer;
    std::string ignored;
    const bool json = parseJson(result.body, answer, ignored) && answer.is_object();
    if (result.status != 200) {
        const std::string why = json && emulator::jsonMember(answer, "error").is_string()
                                    ? emulator::jsonString(emulator::jsonMember(answer, "error"))
                                    : result.body;
        std::cerr << "tarvo-push send: the sender API refused the message (" << result.status << "): " << why
                  << "\n";
        return 1;
    }
    std::cout << result.body;
    if (result.body.empty() || result.body.back() != '\n') std::cout << "\n";
    const JsonValue& reached = emulator::jsonMember(answer, "deliveredTo");
    if (json && reached.is_array() && reached.empty())
        std::cerr << "tarvo-push send: message "
                  << emulator::jsonString(emulator::jsonMember(answer, "messageId"))
                  << " reached no device: only logged-in devices whose application is registered receive it"
                     " (see GET /v1/devices)\n";
    return 0;
}

}  // namespace cli
