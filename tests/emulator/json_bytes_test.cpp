// The bytes of the tools' JSON that stored files, peers and scripts read: the
// state file's indented layout, an event line, a sender API answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "emulator/event_log.h"
#include "emulator/local_service.h"
#include "emulator/state_file.h"

namespace {

const bool s_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The raw body of a POST.
std::string post(const std::string& url, const std::string& body) {
    std::string text;
    if (!s_curlReady) return text;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return text;
}

emulator::EmulatorState sampleState() {
    emulator::EmulatorState state;
    emulator::DeviceRecord record;
    record.userId = "1000001";
    record.token = "t";
    record.security = "s";
    record.model = std::string("caf\xc3\xa9 \xff\x01\t\"\\/\x7f", 13);  // UTF-8, bytes that are not, escapes
    state.devices = {record};
    record.userId = "1000002";
    record.model = "\xf0\x9f\x98\x80";
    state.devices.push_back(record);
    emulator::DeviceState app;
    app.userId = "1000001";
    app.registered = true;
    app.appId = "a";
    app.regId = "reg1";
    app.regSecret = "AAECAwQFBgcICQoLDA0ODw==";
    app.topics = {"news", "sport"};
    state.apps = {app};
    return state;
}

const char* const kStateText =
    "{\n"
    "  \"devices\" : \n"
    "  [\n"
    "    {\n"
    "      \"appId\" : \"\",\n"
    "      \"appToken\" : \"\",\n"
    "      \"appVersion\" : \"\",\n"
    "      \"deviceId\" : \"\",\n"
    "      \"model\" : \"caf\xc3\xa9 \xff\\u0001\\t\\\"\\\\/\x7f\",\n"
    "      \"packageName\" : \"\",\n"
    "      \"registration\" : \n"
    "      {\n"
    "        \"aliases\" : [],\n"
    "        \"appId\" : \"a\",\n"
    "        \"packageName\" : \"\",\n"
    "        \"regId\" : \"reg1\",\n"
    "        \"regSecret\" : \"AAECAwQFBgcICQoLDA0ODw==\",\n"
    "        \"topics\" : \n"
    "        [\n"
    "          \"news\",\n"
    "          \"sport\"\n"
    "        ]\n"
    "      },\n"
    "      \"security\" : \"s\",\n"
    "      \"token\" : \"t\",\n"
    "      \"userId\" : \"1000001\"\n"
    "    },\n"
    "    {\n"
    "      \"appId\" : \"\",\n"
    "      \"appToken\" : \"\",\n"
    "      \"appVersion\" : \"\",\n"
    "      \"deviceId\" : \"\",\n"
    "      \"model\" : \"\xf0\x9f\x98\x80\",\n"
    "      \"packageName\" : \"\",\n"
    "      \"security\" : \"s\",\n"
    "      \"token\" : \"t\",\n"
    "      \"userId\" : \"1000002\"\n"
    "    }\n"
    "  ],\n"
    "  \"format\" : \"tarvo-push-emulator state\",\n"
    "  \"version\" : 1\n"
    "}\n";

TEST(JsonBytes, StateFileKeepsItsIndentedLayoutAndRawBytes) {
    EXPECT_EQ(emulator::StateFile::serialise(sampleState()), kStateText);
}

// A file in that layout, texts that are not UTF-8 included, reads back byte for byte.
TEST(JsonBytes, StoredStateFileLoadsUnchanged) {
    const emulator::StateFile file("/nowhere/state.json");
    const emulator::EmulatorState back = file.parse(kStateText);
    const emulator::EmulatorState want = sampleState();
    ASSERT_EQ(back.devices.size(), 2u);
    EXPECT_EQ(back.devices[0].model, want.devices[0].model);
    EXPECT_EQ(back.devices[1].model, want.devices[1].model);
    ASSERT_EQ(back.apps.size(), 1u);
    EXPECT_EQ(back.apps[0].topics, want.apps[0].topics);
    EXPECT_EQ(emulator::StateFile::serialise(back), kStateText);
}

TEST(JsonBytes, EventLineEscapesEverythingButAscii) {
    std::ostringstream out;
    emulator::EventLog log(&out);
    emulator::JsonValue fields = emulator::JsonValue::object();
    fields["text"] = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x01\x1f\x7f\t\n/\"\\";
    fields["count"] = 18446744073709551615ull;
    fields["offset"] = -5;
    fields["flag"] = true;
    fields["list"].push_back("a");
    fields["list"].push_back(1);
    fields["empty"] = emulator::JsonValue::object();
    log.write("sample", fields);
    const std::string line = std::regex_replace(out.str(), std::regex("\"time\":\"[^\"]*\""), "\"time\":T");
    EXPECT_EQ(
        line,
        "{\"count\":18446744073709551615,\"empty\":{},\"event\":\"sample\",\"flag\":true,"
        "\"list\":[\"a\",1],\"offset\":-5,"
        "\"text\":\"caf\\u00e9 \\u20ac \\ud83d\\ude00 \\u0001\\u001f\x7f\\t\\n/\\\"\\\\\",\"time\":T}\n");
}

TEST(JsonBytes, SenderApiAnswerEscapesNonAscii) {
    emulator::LocalPushService service;
    service.start();
    EXPECT_EQ(post(service.api().url() + "/v1/messages", "{\"caf\xc3\xa9\":1}"),
              "{\"error\":\"unknown field 'caf\\u00e9'\"}\n");
    EXPECT_EQ(post(service.api().url() + "/v1/messages", "{\"userId\":\"\xe2\x82\xac\",\"payload\":\"x\"}"),
              "{\"error\":\"unknown device '\\u20ac'\"}\n");
    // Text that is not UTF-8 is taken as it is and answered with U+FFFD in its place.
    EXPECT_EQ(post(service.api().url() + "/v1/messages", "{\"userId\":\"a\xff\",\"payload\":\"x\"}"),
              "{\"error\":\"unknown device 'a\\ufffd'\"}\n");
    // A broken sequence never takes the character after it along.
    EXPECT_EQ(post(service.api().url() + "/v1/messages", "{\"userId\":\"a\xc3(b\",\"payload\":\"x\"}"),
              "{\"error\":\"unknown device 'a\\ufffd(b'\"}\n");
    service.stop();
}

}  // namespace
