// Login material shared by the emulator tests: two devices and binds whose
// signatures come from the openssl command, not from our code.
#ifndef TARVO_TESTS_EMULATOR_LOGIN_VECTORS_H
#define TARVO_TESTS_EMULATOR_LOGIN_VECTORS_H

#include "emulator/device_registry.h"

namespace {

const char kDomain[] = "push.tarvo.invalid";
const char kChallenge[] = "c0ffee42";
const char kHeader[] =
    "<stream:stream xmlns:stream='qz' to=\"push.tarvo.invalid\" model=\"pc\" version=\"105\" "
    "connpt=\"internet\" host=\"127.0.0.1\">";

// printf '%s'
// 'ZORVEX-PASS&challenge=c0ffee42&chid=5&client_attrs=&cloud_attrs=&from=1000001@push.tarvo.invalid/pcAbCdE&id=b1&kick=0&to=push.tarvo.invalid&token=tok123&c2VjcmV0LWtleS0xMjM0NQ=='
// | openssl sha1 -binary | base64
const char kBind1[] =
    "<bind id='b1' to='push.tarvo.invalid' from='1000001@push.tarvo.invalid/pcAbCdE' chid='5'>"
    "<token>tok123</token><kick>0</kick><sig>ut8qRpJ05ATp4ivbS+Jk5jXnsQc=</sig><method>ZORVEX-PASS</method>"
    "<client_attrs/><cloud_attrs/></bind>";
// The same with values that need escaping on the wire; signed unescaped:
// ...&client_attrs=m=pc&v=1&cloud_attrs=<x>&from=1000002@push.tarvo.invalid/pcZyXwV&id=b7&kick=0&...&token=tok456&b3RoZXItc2VjcmV0LTk4NzY=
const char kBind2[] =
    "<bind id='b7' to='push.tarvo.invalid' from='1000002@push.tarvo.invalid/pcZyXwV' chid='5'>"
    "<token>tok456</token><kick>0</kick><sig>2K0uy1UVyCNq6XJEMWWwGx6P4KY=</sig><method>ZORVEX-PASS</method>"
    "<client_attrs>m=pc&amp;v=1</client_attrs><cloud_attrs>&lt;x&gt;</cloud_attrs></bind>";

// Device 1's security text decodes to "secret-key-12345", device 2's to
// "other-secret-9876".
inline void addDevices(emulator::DeviceRegistry& registry) {
    registry.add({"1000001", "tok123", "c2VjcmV0LWtleS0xMjM0NQ==", "dev1", "app1", "", "", "", "pc"});
    registry.add({"1000002", "tok456", "b3RoZXItc2VjcmV0LTk4NzY=", "dev2", "app1", "", "", "", "pc"});
}

}  // namespace

#endif  // TARVO_TESTS_EMULATOR_LOGIN_VECTORS_H
