// Shared by the tests that log in without a registration: a device put
// straight into the emulator's registry, and the login records that go with it.
#ifndef TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H
#define TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H

#include <string>

#include "support/local_service.h"

namespace pushtest {

// Adds a device of `user` running `app` to the service's registry.
inline tarvo::PushLoginInfo addKnownDevice(testsupport::LocalService& service, const std::string& user,
                                           const tarvo::PushAppInfo& app, const std::string& resource,
                                           const std::string& security = "c2Vzc2lvbi1zZWNyZXQtMTI=") {
    emulator::DeviceRecord record;
    record.userId = user;
    record.token = "0123456789abcdef0123456789abcdef";
    record.security = security;
    record.deviceId = app.m_deviceId;
    record.appId = app.m_appId;
    record.appToken = app.m_appToken;
    record.appVersion = app.m_appVersion;
    record.packageName = app.m_packageName;
    record.model = app.m_model;
    service.registry().add(record);
    tarvo::PushLoginInfo login;
    login.m_userId = record.userId;
    login.m_token = record.token;
    login.m_security = record.security;
    login.m_resource = resource;
    return login;
}

}  // namespace pushtest

#endif  // TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H
