// Shared by the tests and benchmarks that log in without a registration: a
// device put straight into the emulator's registry, and the records a host
// holds for such a device.
#ifndef TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H
#define TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H

#include <string>

#include "emulator/device_registry.h"
#include "support/local_service.h"

namespace testsupport {

// The application records a host holds for a device of the registry.
inline tarvo::PushAppInfo appOf(const emulator::DeviceRecord& record) {
    tarvo::PushAppInfo app;
    app.m_appVersion = record.appVersion;
    app.m_packageName = record.packageName;
    app.m_appId = record.appId;
    app.m_appToken = record.appToken;
    app.m_deviceId = record.deviceId;
    app.m_model = record.model;
    return app;
}

// The login records a host holds for a device of the registry, its stream
// named `resource`.
inline tarvo::PushLoginInfo loginOf(const emulator::DeviceRecord& record, const std::string& resource) {
    tarvo::PushLoginInfo login;
    login.m_userId = record.userId;
    login.m_token = record.token;
    login.m_security = record.security;
    login.m_resource = resource;
    return login;
}

}  // namespace testsupport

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
    return testsupport::loginOf(record, resource);
}

}  // namespace pushtest

#endif  // TARVO_TESTS_SUPPORT_KNOWN_DEVICE_H
