// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <fwpmu.h>
// clang-format on

#include <cstdio>
#include <list>
#include <mutex>
#include <vector>

#include "platform/guard_plan.h"
#include "platform/internal.h"
#include "platform/network_guard.h"
#include "platform/windows_util.h"

namespace quarlo::platform {
namespace {

using internal::SysErrorText;
using internal::Widen;

// The layers and condition fields the plan names (fwpmu.h of the Windows SDK;
// mingw-w64's header leaves them out).
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kAppID = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The local port; for ICMP the same field carries the type.
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC

// Maps a plan layer to its layer key; any value other than the first three falls to AcceptV6.
const GUID& LayerKey(GuardLayer l) {
  switch (l) {
    case GuardLayer::ConnectV4: return kConnectV4;
    case GuardLayer::ConnectV6: return kConnectV6;
    case GuardLayer::AcceptV4: return kAcceptV4;
    default: return kAcceptV6;
  }
}

// Formats the code as eight hex digits, so 5 becomes 0x00000005. The system text comes first with
// the code in brackets; when there is no system text, the message is "error" followed by the code.
Error WfpError(std::string_view what, DWORD rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rc));
  std::string text = SysErrorText(rc);
  return Error(std::string(what) + ": " + (text.empty() ? std::string("error ") + code : text + " (" + code + ")"));
}

// The values a filter's conditions point at; they stay put while it is added.
struct ConditionValues {
  // Lists rather than vectors, because push_back must leave earlier elements in place: each
  // condition keeps a pointer to its value, and the filter is added only after all its conditions
  // are built.
  std::list<UINT64> u64;
  std::list<FWP_V4_ADDR_AND_MASK> v4;
  std::list<FWP_V6_ADDR_AND_MASK> v6;
};

// Builds one condition from a plan match, testing for equality unless a case says otherwise. Small
// values sit in the condition itself. 64-bit ids and address masks go into keep, which must
// outlive FwpmFilterAdd0, and the engine's id points at the caller's blob.
FWPM_FILTER_CONDITION0 Condition(const GuardMatch& m, FWP_BYTE_BLOB* appID, ConditionValues& keep) {
  FWPM_FILTER_CONDITION0 c{};
  c.matchType = FWP_MATCH_EQUAL;
  switch (m.kind) {
    case GuardMatch::Kind::Loopback:
      c.fieldKey = kFlags;
      // The loopback flag is tested with FLAGS_ALL_SET rather than equality, so other flags set on
      // the same traffic do not stop the match.
      c.matchType = FWP_MATCH_FLAGS_ALL_SET;
      c.conditionValue.type = FWP_UINT32;
      c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      break;
    case GuardMatch::Kind::Engine:
      c.fieldKey = kAppID;
      c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      c.conditionValue.byteBlob = appID;
      break;
    case GuardMatch::Kind::Interface:
      c.fieldKey = kLocalInterface;
      c.conditionValue.type = FWP_UINT64;
      // The interface match compares the LUID's 64-bit value.
      keep.u64.push_back(m.number);
      c.conditionValue.uint64 = &keep.u64.back();
      break;
    case GuardMatch::Kind::RemoteNetwork:
      c.fieldKey = kRemoteAddress;
      // An IPv6 network is given as address bytes plus a prefix length, while IPv4 needs an
      // explicit mask.
      if (m.v6) {
        FWP_V6_ADDR_AND_MASK a{};
        std::copy(m.address.begin(), m.address.end(), a.addr);
        a.prefixLength = m.prefix;
        keep.v6.push_back(a);
        c.conditionValue.type = FWP_V6_ADDR_MASK;
        c.conditionValue.v6AddrMask = &keep.v6.back();
      } else {
        // Host byte order, as the platform wants it.
        UINT32 addr = UINT32(m.address[0]) << 24 | UINT32(m.address[1]) << 16 | UINT32(m.address[2]) << 8 |
                      UINT32(m.address[3]);
        UINT32 mask = m.prefix == 0 ? 0 : ~UINT32(0) << (32 - m.prefix);
        keep.v4.push_back(FWP_V4_ADDR_AND_MASK{addr, mask});
        c.conditionValue.type = FWP_V4_ADDR_MASK;
        c.conditionValue.v4AddrMask = &keep.v4.back();
      }
      break;
    case GuardMatch::Kind::Protocol:
      c.fieldKey = kProtocol;
      c.conditionValue.type = FWP_UINT8;
      // The protocol number is truncated to 8 bits.
      c.conditionValue.uint8 = static_cast<UINT8>(m.number);
      break;
    case GuardMatch::Kind::LocalPort:
    // Both kinds produce the same 16-bit local-port condition.
    case GuardMatch::Kind::IcmpType:
      c.fieldKey = kLocalPort;
      c.conditionValue.type = FWP_UINT16;
      c.conditionValue.uint16 = static_cast<UINT16>(m.number);
      break;
    case GuardMatch::Kind::RemotePort:
      c.fieldKey = kRemotePort;
      c.conditionValue.type = FWP_UINT16;
      c.conditionValue.uint16 = static_cast<UINT16>(m.number);
      break;
  }
  return c;
}

// While raised, the guard holds a dynamic WFP session. Raise opens it and adds the provider,
// sublayer and base plan in one transaction. TunnelUp swaps in the permits for the current tunnel
// interface. Release closes the session, which drops everything added through it.
class WfpGuard final : public NetworkGuard {
 public:
  explicit WfpGuard(NetworkGuardOptions opts) : opts_(std::move(opts)) {}
  ~WfpGuard() override { Release(); }

  Error Raise() override {
    // Holding already returns success without touching the session.
    if (Holding()) return {};
    // The engine's application id, from its path on disk.
    FWP_BYTE_BLOB* appID = nullptr;
    // Without an engine path no application id is fetched, and the plan is told there is none.
    if (!opts_.enginePath.empty()) {
      DWORD rc = FwpmGetAppIdFromFileName0(Widen(opts_.enginePath).c_str(), &appID);
      if (rc != ERROR_SUCCESS) return WfpError("application id of " + opts_.enginePath, rc);
    }
    // Holds a reference to appID, so the blob is freed on every return from Raise, after the
    // filters that point at it have been added.
    struct FreeAppID {
      FWP_BYTE_BLOB*& p;
      ~FreeAppID() {
        if (p) FwpmFreeMemory0(reinterpret_cast<void**>(&p));
      }
    } freeLater{appID};
    auto plan = PlanGuardFilters({appID != nullptr, opts_.directNetworks});
    if (!plan) return plan.error();

    // A dynamic session: everything added through it goes when it closes,
    // and the system closes it when this process ends, however it ends.
    FWPM_SESSION0 session{};
    // The session keeps a pointer into name, so name must outlive FwpmEngineOpen0.
    std::wstring name = L"QuarloTun network guard";
    session.displayData.name = name.data();
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    // A null server name opens the local filtering engine.
    DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (rc != ERROR_SUCCESS) return WfpError("open the filtering engine", rc);

    // On failure AddBase has already aborted its transaction; closing the engine here ends the
    // dynamic session too.
    Error err = AddBase(engine, *plan, appID);
    if (err) {
      FwpmEngineClose0(engine);
      return err;
    }
    // The handle is published only after the base filters commit, so Holding reports only a
    // complete block. A new session starts with no tunnel permits.
    std::lock_guard lock(mu);
    engine_ = engine;
    tunnelFilters_.clear();
    return {};
  }

  // Takes the handle under the lock and closes it outside, so a second call, or a call when not
  // holding, does nothing. Closing the dynamic session removes the provider, the sublayer and
  // every filter, tunnel permits included, so their ids are simply forgotten.
  void Release() override {
    HANDLE engine;
    {
      std::lock_guard lock(mu);
      engine = engine_;
      engine_ = nullptr;
      tunnelFilters_.clear();
    }
    if (engine) FwpmEngineClose0(engine);
  }

  Error TunnelUp(std::string_view interfaceName) override {
    HANDLE engine;
    std::vector<UINT64> previous;
    {
      std::lock_guard lock(mu);
      engine = engine_;
      previous = tunnelFilters_;
    }
    // Not holding: there is nothing to permit.
    if (!engine) return {};
    // The engine answers on its control port before its tunnel interface
    // exists: wait a little for the interface to appear.
    NET_LUID luid{};
    const std::wstring alias = Widen(interfaceName);
    const auto until = SteadyClock::now() + opts_.tunnelWait;
    DWORD rc;
    // Polls every 50 ms until the alias resolves or tunnelWait passes, about 100 tries with the 5
    // s default. The last error code is the one reported.
    while ((rc = ConvertInterfaceAliasToLuid(alias.c_str(), &luid)) != NO_ERROR && SteadyClock::now() < until) {
      Sleep(50);
    }
    if (rc != NO_ERROR) return WfpError("interface " + std::string(interfaceName), rc);

    // The new interface's permits replace the old ones in one transaction.
    if ((rc = FwpmTransactionBegin0(engine, 0)) != ERROR_SUCCESS) return WfpError("begin a transaction", rc);
    std::vector<UINT64> added;
    Error err;
    for (UINT64 id : previous) {
      // A filter that is already gone counts as removed.
      if ((rc = FwpmFilterDeleteById0(engine, id)) != ERROR_SUCCESS && rc != static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) {
        err = WfpError("remove a tunnel filter", rc);
        break;
      }
    }
    // Permits for the new LUID, added without an application id.
    for (const GuardFilter& f : PlanTunnelFilters(luid.Value)) {
      if (err) break;
      auto id = AddFilter(engine, f, nullptr);
      if (!id) {
        err = id.error();
      } else {
        added.push_back(*id);
      }
    }
    // Commits only when every delete and add succeeded; otherwise the abort leaves the previous
    // permits in place.
    if (!err && (rc = FwpmTransactionCommit0(engine)) != ERROR_SUCCESS) err = WfpError("commit the tunnel filters", rc);
    if (err) {
      FwpmTransactionAbort0(engine);
      return err;
    }
    std::lock_guard lock(mu);
    // Stored only if the session is still the one used here. If Release or a new Raise replaced it
    // in the meantime, these ids belong to a closed session and are dropped.
    if (engine_ == engine) tunnelFilters_ = std::move(added);
    return {};
  }

  bool Holding() const override {
    std::lock_guard lock(mu);
    return engine_ != nullptr;
  }

 private:
  // The provider, the sublayer and the plan's filters, in one transaction.
  Error AddBase(HANDLE engine, const std::vector<GuardFilter>& plan, FWP_BYTE_BLOB* appID) {
    // Runs inside one transaction, so a failure at any step leaves none of the provider, sublayer
    // or filters behind.
    DWORD rc = FwpmTransactionBegin0(engine, 0);
    if (rc != ERROR_SUCCESS) return WfpError("begin a transaction", rc);
    Error err = [&]() -> Error {
      // Keys of our own for this session, so that no other session's objects
      // are ever in the way.
      if (CoCreateGuid(&provider_) != S_OK || CoCreateGuid(&sublayer_) != S_OK) return Error("create keys");
      std::wstring providerName = L"QuarloTun";
      FWPM_PROVIDER0 provider{};
      provider.providerKey = provider_;
      provider.displayData.name = providerName.data();
      DWORD r = FwpmProviderAdd0(engine, &provider, nullptr);
      if (r != ERROR_SUCCESS) return WfpError("add the provider", r);
      std::wstring sublayerName = L"QuarloTun network guard";
      FWPM_SUBLAYER0 sublayer{};
      sublayer.subLayerKey = sublayer_;
      sublayer.displayData.name = sublayerName.data();
      sublayer.providerKey = &provider_;
      // 0xFFFF is the largest value the sublayer's 16-bit weight can take.
      sublayer.weight = 0xFFFF;
      r = FwpmSubLayerAdd0(engine, &sublayer, nullptr);
      if (r != ERROR_SUCCESS) return WfpError("add the sublayer", r);
      for (const GuardFilter& f : plan) {
        auto id = AddFilter(engine, f, appID);
        if (!id) return id.error();
      }
      return {};
    }();
    // Commits only when every step succeeded; any error aborts the whole transaction.
    if (!err && (rc = FwpmTransactionCommit0(engine)) != ERROR_SUCCESS) err = WfpError("commit the filters", rc);
    if (err) FwpmTransactionAbort0(engine);
    return err;
  }

  // Builds the conditions into keep, points the filter at them and returns the id the engine
  // assigns, which TunnelUp later deletes by. name and keep stay alive until FwpmFilterAdd0
  // returns. A filter with no conditions passes a null array.
  Result<UINT64> AddFilter(HANDLE engine, const GuardFilter& f, FWP_BYTE_BLOB* appID) {
    ConditionValues keep;
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    for (const GuardMatch& m : f.matches) conditions.push_back(Condition(m, appID, keep));
    std::wstring name = Widen(DescribeGuardFilter(f));
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.providerKey = &provider_;
    filter.layerKey = LayerKey(f.layer);
    filter.subLayerKey = sublayer_;
    filter.weight.type = FWP_UINT8;
    // The plan's 8-bit weight orders filters within the sublayer.
    filter.weight.uint8 = f.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    // Any action other than Permit becomes a block.
    filter.action.type = f.action == GuardAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 id = 0;
    DWORD rc = FwpmFilterAdd0(engine, &filter, nullptr, &id);
    if (rc != ERROR_SUCCESS) return Fail(WfpError("add the filter \"" + DescribeGuardFilter(f) + "\"", rc));
    return id;
  }

  const NetworkGuardOptions opts_;
  mutable std::mutex mu;
  HANDLE engine_ = nullptr;             // guarded by mu; the session while the guard holds
  std::vector<UINT64> tunnelFilters_;   // guarded by mu; the current tunnel's permits
  GUID provider_{};                     // this session's provider and sublayer
  GUID sublayer_{};
};

}  // namespace

// Creates the guard without raising it; nothing is blocked until Raise succeeds.
std::unique_ptr<NetworkGuard> NewNetworkGuard(NetworkGuardOptions opts) {
  return std::make_unique<WfpGuard>(std::move(opts));
}

}  // namespace quarlo::platform
