// The structures carried inside push message stanzas, Thrift binary protocol.
// Field ids and wire types are the wire format shared with the push server.
namespace cpp tarvo

// The kind of action a container holds (QzPushActionContainer.action). The
// container keeps the raw i32, because the server may send any value.
enum ActionType {
  Registration = 1,
  UnRegistration = 2,
  Subscription = 3,
  UnSubscription = 4,
  SendMessage = 5,
  AckMessage = 6,
  SetConfig = 7,
  ReportFeedback = 8,
  Notification = 9,
  Command = 10,
  MultiConnectionBroadcast = 11,
  MultiConnectionResult = 12,
  ConnectionKick = 13
}

// Who an action is from or for. The defaults of fields 3 to 5 set their
// presence flags, so a default Target is written with all five fields. The
// server default is the built-in service domain (the default of
// PushSettings::m_serviceDomain); the session sets it from the settings in force.
struct Target {
  1: required i64 channelId = 5,
  2: required string userId,
  3: optional string server = "push.tarvo.invalid",
  4: optional string resource = "",
  5: optional bool isPreview = false
}

struct PushMessage {
  1: optional Target to,
  2: required string id,
  3: required string appId,
  4: required string payload,
  5: optional i64 createAt,
  6: optional i64 ttl,
  7: optional string collapseKey,
  8: optional string packageName
}

struct PushMetaInfo {
  1: required string id,
  2: required i64 messageTs,
  3: optional string topic,
  4: optional string title,
  5: optional string description,
  6: optional i32 notifyType,
  7: optional string url,
  8: optional i32 passThrough,
  9: optional i32 notifyId,
  10: optional map<string, string> extra
}

// The envelope of every action; pushAction holds the encoded (and unless it
// is a registration, encrypted) action.
struct QzPushActionContainer {
  1: required i32 action = 0,
  2: required bool encryptAction = true,
  3: required bool isRequest = true,
  4: required binary pushAction,
  5: optional string appid,
  6: optional string packageName,
  7: required Target target,
  8: optional PushMetaInfo metaInfo
}

struct QzPushActionRegistration {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: optional string appVersion,
  6: optional string packageName,
  7: required string token,
  8: optional string deviceId,
  9: optional string aliasName,
  10: optional string sdkVersion
}

struct QzPushActionUnRegistration {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: optional string regId,
  6: optional string appVersion,
  7: optional string packageName,
  8: optional string token,
  9: optional string deviceId,
  10: optional string aliasName
}

struct QzPushActionSubscription {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: required string topic,
  6: optional string packageName,
  7: optional string category
}

struct QzPushActionUnSubscription {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: required string topic,
  6: optional string packageName,
  7: optional string category
}

// A message delivered to this client; needAck defaults to true with its flag set.
struct QzPushActionSendMessage {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: optional string packageName,
  6: optional string topic,
  7: optional string aliasName,
  8: optional PushMessage message,
  9: optional bool needAck = true,
  10: optional map<string, string> params,
  11: optional string category
}

// Only written by the client: id, appId and messageTs always go out.
struct QzPushActionAckMessage {
  1: optional string debug,
  2: optional Target target,
  3: string id,
  4: string appId,
  5: i64 messageTs,
  6: optional string topic,
  7: optional string aliasName,
  8: optional QzPushActionSendMessage request,
  9: optional string packageName,
  10: optional string category
}

// Field 8 is not used; when one arrives it is skipped.
struct QzPushActionCommand {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: required string cmdName,
  6: optional list<string> cmdArgs,
  7: optional string packageName,
  9: optional string category
}

struct QzPushActionRegistrationResult {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: optional QzPushActionRegistration request,
  6: required i64 errorCode,
  7: optional string reason,
  8: optional string regId,
  9: optional string regSecret,
  10: optional string spareText10
}

struct QzPushActionUnRegistrationResult {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: optional QzPushActionUnRegistration request,
  6: required i64 errorCode,
  7: optional string reason,
  8: optional string spareText8
}

struct QzPushActionSubscriptionResult {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: optional string appId,
  5: optional QzPushActionSubscription request,
  6: optional i64 errorCode,
  7: optional string reason,
  8: optional string topic,
  9: optional string spareText9,
  10: optional string spareText10
}

struct QzPushActionUnSubscriptionResult {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: optional string appId,
  5: optional QzPushActionUnSubscription request,
  6: optional i64 errorCode,
  7: optional string reason,
  8: optional string topic,
  9: optional string spareText9,
  10: optional string spareText10
}

// Field 11 is not used.
struct QzPushActionCommandResult {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: required string appId,
  5: required string cmdName,
  6: optional QzPushActionCommand request,
  7: required i64 errorCode,
  8: optional string reason,
  9: optional string spareText9,
  10: optional list<string> cmdArgs,
  12: optional string spareText12
}

// Only notificationType is interpreted; field 6 is required.
struct QzPushActionNotification {
  1: optional string debug,
  2: optional Target target,
  3: required string id,
  4: optional string appId,
  5: optional string notificationType,
  6: required bool spareFlag6 = true,
  7: optional string spareText7,
  8: optional map<string, string> spareMap8,
  9: optional string spareText9,
  10: optional string spareText10
}
