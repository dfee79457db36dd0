// The built-in values of the settings record.
#include "tarvo/push.h"

namespace tarvo {

PushSettings::PushSettings()
    : m_serviceDomain("push.tarvo.invalid"),
      m_pushServerHost("connect.tarvo.invalid"),
      m_pushServerPort("5222"),
      m_registrationHost("register.tarvo.invalid"),
      m_resolverHost("resolver.tarvo.invalid"),
      m_channel("5"),
      m_model("pc"),
      m_streamVersion("105"),
      m_sdkVersion("1.0"),
      m_osName("windows"),
      m_networkType("wifi"),
      m_keepAliveMs(240000),
      m_keepAliveAnnounced(300),
      m_reconnectInitialDelay(10),
      m_reconnectMaxDelay(300),
      m_reconnectUnitMs(1000),
      m_httpTimeoutMs(10000),
      m_registrationAttempts(3),
      m_actionIv("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16),
      m_loginTimeoutMs(30000),
      m_httpBodyLimit(1048576),
      m_writeQueueLimit(16777216),
      m_ioThreads(1),
      m_pingTimeoutMs(30000),
      m_reconnectJitterPercent(0),
      m_proxyFromEnvironment(0),
      m_happyEyeballsDelayMs(250),
      m_deliveryStoreMaxIds(10000),
      m_deliveryStoreMaxAgeS(604800) {}

}  // namespace tarvo
