// Fuzzes the reading of the registration service's reply: it never throws,
// gives one of the three results it may give, and fills the login record only
// on success and the error only on a server error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "push/registration_reply.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    tarvo::PushError error;
    tarvo::PushLoginInfo login;
    const int result = tarvo::readRegistrationReply(body, error, login);
    if (result != tarvo::Success && result != tarvo::ServerError && result != tarvo::BadResponse)
        fuzzsupport::invariantFailed("the result is 0, 10 or 11", "", std::to_string(result));
    if (result != tarvo::ServerError && (error.m_code != 0 || !error.m_message.empty()))
        fuzzsupport::invariantFailed("the error is set only for a server error", "", body);
    if (result == tarvo::ServerError && error.m_code == 0)
        fuzzsupport::invariantFailed("a server error carries its code", "", body);
    if (result != tarvo::Success &&
        !(login.m_userId.empty() && login.m_token.empty() && login.m_security.empty()))
        fuzzsupport::invariantFailed("the login record is filled only on success", "", body);
    return 0;
}
