// The reading rules of the registration reply, one body per case: what the
// JSON reader accepts (comments, text after the document, integral floating
// codes) and what it refuses (deep nesting, overflowing numbers, bad types).
#include "push/registration_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

struct ReplyCase {
    const char* name;
    std::string body;
    int result;
    int code;             // error.m_code
    const char* message;  // error.m_message
    const char* userId;   // login.m_userId
};

const std::string kLogin = R"("data":{"userId":"u1","token":"t1","ssecurity":"s1"})";

TEST(RegistrationReply, ReadingRules) {
    const ReplyCase cases[] = {
        {"plain success", "{\"code\":0," + kLogin + "}", Success, 0, "", "u1"},
        {"comments", "/* head */{\"code\":0, // line\n" + kLogin + "}", Success, 0, "", "u1"},
        {"text after the document", "{\"code\":0," + kLogin + "} trailing", Success, 0, "", "u1"},
        {"byte order mark", "\xEF\xBB\xBF{\"code\":0," + kLogin + "}", Success, 0, "", "u1"},
        {"last duplicate wins", R"({"code":0,"data":{"userId":"a","userId":"b"}})", Success, 0, "", "b"},
        {"integral floating code", R"({"code":7.0,"description":"d"})", ServerError, 7, "d", ""},
        {"exponent code", R"({"code":2e1})", ServerError, 20, "", ""},
        {"fractional code", R"({"code":7.5})", BadResponse, 0, "", ""},
        {"code past 32 bits", R"({"code":4294967296})", BadResponse, 0, "", ""},
        {"negative code", R"({"code":-3})", ServerError, -3, "", ""},
        {"overflowing number", R"({"code":1e999})", BadResponse, 0, "", ""},
        {"null code is success", "{\"code\":null," + kLogin + "}", Success, 0, "", "u1"},
        {"missing data", R"({"code":0})", Success, 0, "", ""},
        {"data not an object", R"({"code":0,"data":[1]})", BadResponse, 0, "", ""},
        {"token not a text", R"({"code":0,"data":{"token":5}})", BadResponse, 0, "", ""},
        {"root not an object", R"(["code"])", BadResponse, 0, "", ""},
        {"not JSON", "code=0", BadResponse, 0, "", ""},
        {"deep nesting", "{\"code\":0,\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
         BadResponse, 0, "", ""},
        {"nesting within the bound",
         "{\"code\":0,\"x\":" + std::string(500, '[') + std::string(500, ']') + "}", Success, 0, "", ""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PushError error;
        PushLoginInfo login;
        EXPECT_EQ(readRegistrationReply(c.body, error, login), c.result);
        EXPECT_EQ(error.m_code, c.code);
        EXPECT_EQ(error.m_message, c.message);
        EXPECT_EQ(login.m_userId, c.userId);
    }
}

}  // namespace
}  // namespace tarvo
