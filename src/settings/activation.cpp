/*
 * Keeps the activation record in one JSON file under the app folder. Saving encodes the record as
 * ordered JSON, seals it with the platform's data protection, base64-encodes the sealed bytes and
 * wraps them in a versioned envelope that is written atomically. Loading reverses these steps. A
 * file that is not a usable envelope is read as the plain record and, when that record holds
 * something, saved again in the envelope form. ProtectionOptions gives sealing and unsealing the
 * same description and key folder, so those two must keep agreeing.
 */
#include "settings/activation.h"

#include "base/text.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/base64.h"
#include "settings/json_io.h"

namespace quarlo::settings {
namespace {

constexpr std::string_view kActivationFile = "activation.json";
constexpr int kEnvelopeVersion = 2;

// Starts from the caller's protection options and fixes the description. It falls back to the app
// folder for keys only when no key folder is given.
Result<platform::DataProtectionOptions> ProtectionOptions(const StoreOptions& opts) {
  platform::DataProtectionOptions p = opts.protection;
  p.description = "QuarloVPN Activation";
  if (p.keyDir.empty()) {
    auto dir = AppDir(opts);
    if (!dir) return Fail(dir.error());
    p.keyDir = *dir;
  }
  return p;
}

std::string EncodeActivation(const ActivationData& a) {
  // ordered_json keeps keys in insertion order, so the file lists them as written here. Empty
  // strings and an empty list are left out, so an empty record encodes as {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("vless_uri", a.VLESSURI);
  if (!a.SubscriptionURIs.empty()) j["subscription_uris"] = a.SubscriptionURIs;
  put("server_name", a.ServerName);
  put("region", a.Region);
  put("device_id", a.DeviceID);
  put("base_url", a.BaseURL);
  put("token", a.Token);
  return EncodeIndented(j);
}

Result<ActivationData> DecodeActivation(std::string_view text) {
  auto parsed = ParseJSONText(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& root = *parsed;
  ActivationData a;
  // Each read runs only while no error has been seen, so the first type mismatch is the one
  // reported. Absent keys leave the member empty.
  Error err = ExpectObject(root, "activation");
  if (!err) err = ReadString(root, "", "vless_uri", a.VLESSURI);
  if (!err) err = ReadStringList(root, "", "subscription_uris", a.SubscriptionURIs);
  if (!err) err = ReadString(root, "", "server_name", a.ServerName);
  if (!err) err = ReadString(root, "", "region", a.Region);
  if (!err) err = ReadString(root, "", "device_id", a.DeviceID);
  if (!err) err = ReadString(root, "", "base_url", a.BaseURL);
  if (!err) err = ReadString(root, "", "token", a.Token);
  if (err) return Fail(err);
  return a;
}

struct Envelope {
  int Version = 0;
  std::string Protected;
};

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto parsed = ParseJSONText(text);
  if (!parsed) return Fail(parsed.error());
  Envelope env;
  Error err = ExpectObject(*parsed, "envelope");
  if (!err) err = ReadInt(*parsed, "", "version", env.Version);
  if (!err) err = ReadString(*parsed, "", "protected", env.Protected);
  if (err) return Fail(err);
  return env;
}

std::string EncodeEnvelope(const std::string& protectedText) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = kEnvelopeVersion;
  j["protected"] = protectedText;
  return EncodeIndented(j);
}

}  // namespace

bool ActivationData::IsEmpty() const {
  return VLESSURI.empty() && DeviceID.empty() && Token.empty() && SubscriptionURIs.empty();
}

Result<std::string> activationFilePath(const StoreOptions& opts) {
  auto app = AppDir(opts);
  if (!app) return app;
  return platform::JoinPath(*app, kActivationFile);
}

Result<ActivationData> LoadActivation(const StoreOptions& opts) {
  auto path = activationFilePath(opts);
  if (!path) return Fail(path.error());
  auto data = platform::ReadFile(*path);
  if (!data) {
    if (!platform::FileExists(*path)) return ActivationData{};
    return Fail(data.error());
  }

  auto env = DecodeEnvelope(*data);
  // Only a parsed envelope of at least version 2 with a non-blank payload takes this path. Once it
  // is taken, any unsealing or decoding failure is returned and not retried as the plain form.
  if (env && env->Version >= kEnvelopeVersion && !IsBlank(env->Protected)) {
    auto payload = unprotectActivationPayload(TrimSpace(env->Protected), opts);
    if (!payload) return Fail(payload.error());
    return DecodeActivation(*payload);
  }

  // The plain form: the record itself.
  auto record = DecodeActivation(*data);
  if (!record) return Fail(record.error());
  // An empty plain record, such as {}, is returned without being rewritten.
  if (!record->IsEmpty()) {
    // Best effort: the plain record stays usable when the rewrite fails, and
    // the next load tries again.
    (void)SaveActivation(*record, opts);
  }
  return record;
}

Error SaveActivation(const ActivationData& data, const StoreOptions& opts) {
  auto path = activationFilePath(opts);
  if (!path) return path.error();
  // The folder is created owner-only before sealing, so a failure there returns before anything is
  // written to the record's path.
  if (Error err = platform::MkdirAllOwnerOnly(platform::DirName(*path))) return err;
  auto sealed = protectActivationPayload(EncodeActivation(data), opts);
  if (!sealed) return sealed.error();
  return platform::WriteFileAtomic(*path, EncodeEnvelope(*sealed));
}

Error ClearActivation(const StoreOptions& opts) {
  auto path = activationFilePath(opts);
  if (!path) return path.error();
  // A failure to remove the record is returned. Otherwise the ".tmp" sibling is removed too, and
  // its result is ignored.
  if (Error err = platform::RemoveFile(*path)) return err;
  (void)platform::RemoveFile(*path + ".tmp");
  return Error();
}

Result<std::string> protectActivationPayload(std::string_view payload, const StoreOptions& opts) {
  auto popts = ProtectionOptions(opts);
  if (!popts) return Fail(Wrap("protect activation payload", popts.error()));
  auto sealed = platform::ProtectData(payload, *popts);
  if (!sealed) return Fail(Wrap("protect activation payload", sealed.error()));
  return EncodeBase64(*sealed);
}

Result<std::string> unprotectActivationPayload(std::string_view text, const StoreOptions& opts) {
  // The base64 text is decoded before the protection options are resolved, so malformed text fails
  // with the decode error even when the app folder cannot be found.
  auto sealed = DecodeBase64(text);
  if (!sealed) return Fail(Wrap("decode protected activation payload", sealed.error()));
  auto popts = ProtectionOptions(opts);
  if (!popts) return Fail(Wrap("unprotect activation payload", popts.error()));
  auto plain = platform::UnprotectData(*sealed, *popts);
  if (!plain) return Fail(Wrap("unprotect activation payload", plain.error()));
  return plain;
}

}  // namespace quarlo::settings
