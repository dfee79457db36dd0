// tarvo-push send: posts one message to a local push service's sender API.
#include <iostream>

#include "commands.h"
#include "host_options.h"
#include "http_client.h"

namespace cli {

int runSend(int argc, char** argv) {
    CommandLine args(
        "tarvo-push send (--user ID | --reg-id ID | --topic T | --alias A) --payload TEXT [options]\n"
        "       tarvo-push send --body JSON [options]",
        "Posts a message to the sender API of a tarvo-push-emulator and prints its answer\n"
        "(the message id and the devices it reached) as JSON.",
        {
            {"api", "URL", "sender API base URL, e.g. http://127.0.0.1:8080"},
            {"emulator", "FILE", "take the sender API's URL from a tarvo-push-emulator --info-file"},
            {"user", "ID", "send to this device (user id)"},
            {"reg-id", "ID", "send to the device with this registration id"},
            {"topic", "TOPIC", "send to every device subscribed to the topic"},
            {"alias", "ALIAS", "send to every device with the alias"},
            {"payload", "TEXT", "the message content"},
            {"category", "TEXT", "message category"},
            {"notify-type", "N", "notifyType of the message (default 0)"},
            {"pass-through", "N", "passThrough of the message (default 0)"},
            {"no-ack", "", "ask the device not to acknowledge"},
            {"body", "JSON", "post this JSON as it is instead (see docs/EMULATOR.md)"},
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
        const char* targets[][2] = {{"user", "userId"}, {"reg-id", "regId"}, {"topic", "topic"}, {"alias", "alias"}};
        if (args.has("body")) {
            for (const auto& t : targets)
                if (args.has(t[0])) throw UsageError("--body cannot be combined with --" + std::string(t[0]));
            body = args.value("body");
        } else {
            Json::Value message(Json::objectValue);
            int count = 0;
            for (const auto& t : targets) {
                if (!args.has(t[0])) continue;
                ++count;
                message[t[1]] = args.value(t[0]);
            }
            if (count != 1) throw UsageError("give exactly one of --user, --reg-id, --topic or --alias");
            message["payload"] = args.required("payload");
            if (args.has("category")) message["category"] = args.value("category");
            if (args.has("notify-type"))
                message["notifyType"] = static_cast<int>(args.number("notify-type", 0, INT32_MIN, INT32_MAX));
            if (args.has("pass-through"))
                message["passThrough"] = static_cast<int>(args.number("pass-through", 0, INT32_MIN, INT32_MAX));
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
    if (result.status != 200) {
        Json::Value answer;
        std::string ignored;
        std::string why = result.body;
        if (parseJson(result.body, answer, ignored) && answer.isObject() && answer["error"].isString())
            why = answer["error"].asString();
        std::cerr << "tarvo-push send: the sender API refused the message (" << result.status << "): " << why << "\n";
        return 1;
    }
    std::cout << result.body;
    if (result.body.empty() || result.body.back() != '\n') std::cout << "\n";
    return 0;
}

}  // namespace cli
