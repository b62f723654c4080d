/*
 * Implements a registry-style key/value store on POSIX over two hives, a machine hive and a user
 * hive, reached through internal::RunInHive. Public calls parse a backslash path into components,
 * may apply the 32-bit view redirect, and then hand off to the Open/Create/DeletePhysical helpers,
 * which resolve the path to a row id kept in the Key. Classes-root keys have no hive of their own.
 * They are stored under Software\Classes in both hives: reads go user first, then machine, through
 * ReadChain and ReadThrough, and writes land in the machine hive through WritePlace. Every write
 * first asks the test write-fault hook through CheckFault, inside the same hive run, so an
 * injected failure happens before anything changes.
 */
#include <algorithm>
#include <map>

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace platform::registry {

using internal::HiveId;
using internal::KeyRow;
using internal::RunInHive;

namespace {

// Classes-root keys are stored under this prefix in both the user and the machine hive.
constexpr std::wstring_view kClasses = L"Software\\Classes";
// Longest allowed path component; ParsePath rejects a longer one with kInvalidParameter.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Heap-allocated and never freed, so the mutex and the hook outlive static destruction.
std::mutex& HookMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
WriteFaultHook& Hook() {
  static auto* hook = new WriteFaultHook;
  return *hook;
}

// The hook is copied under the lock and called after it is released, so a hook that takes time
// does not block other writers or the setter. An empty hook means no fault.
Status CheckFault(WriteOp op, Root root, std::wstring_view path, std::wstring_view value) {
  WriteFaultHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  return hook ? hook(op, root, path, value) : Status::kSuccess;
}

using Components = std::vector<std::wstring>;

// Appends the components of a relative path to comps. An empty path is the root and adds nothing;
// "A\B\" becomes ["A","B"]; a leading separator or an empty component, as in "A\\B", is
// kBadPathname. Only one trailing separator is trimmed, so "A\\" still fails. On failure comps may
// already hold earlier components.
Status ParsePath(std::wstring_view sub, Components* comps) {
  if (sub.empty()) return Status::kSuccess;
  if (sub.front() == L'\\') return Status::kBadPathname;
  if (sub.back() == L'\\') sub.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t end = sub.find(L'\\', pos);
    std::wstring_view part = sub.substr(pos, end == std::wstring_view::npos ? std::wstring_view::npos : end - pos);
    if (part.empty()) return Status::kBadPathname;
    if (part.size() > kMaxKeyNameChars) return Status::kInvalidParameter;
    if (part.find(L'\0') != std::wstring_view::npos) return Status::kInvalidParameter;
    comps->emplace_back(part);
    if (end == std::wstring_view::npos) break;
    pos = end + 1;
  }
  return Status::kSuccess;
}

// Joins with single backslashes, so ["A","B"] gives "A\B" and no components give "".
std::wstring Join(const Components& comps) {
  std::wstring out;
  for (const auto& c : comps) {
    if (!out.empty()) out += L'\\';
    out += c;
  }
  return out;
}

// internal::Fold gives the case-folded form that the hive uses as a lookup key.
std::string FoldJoin(const Components& comps) { return internal::Fold(Join(comps)); }

// Used only on paths built by Join or on kClasses, so the ParsePath status is dropped here.
Components Split(const std::wstring& path) {
  Components comps;
  if (!path.empty()) ParsePath(path, &comps);
  return comps;
}

// HKLM\SOFTWARE is redirected to HKLM\SOFTWARE\WOW6432Node in the 32-bit view.
void ApplyView(Root root, Access access, Components* comps) {
  if (root != Root::kLocalMachine || !(access & kKeyWow64_32Key) || comps->empty()) return;
  if (!text::EqualsNoCase((*comps)[0], L"software")) return;
  if (comps->size() > 1 && text::EqualsNoCase((*comps)[1], L"wow6432node")) return;
  // Example: HKLM ["SOFTWARE","Foo"] opened with kKeyWow64_32Key becomes
  // ["SOFTWARE","WOW6432Node","Foo"]. A path that already names WOW6432Node second is left as it
  // is, so the prefix is never doubled.
  comps->insert(comps->begin() + 1, L"WOW6432Node");
}

// Every root other than local machine maps to the user hive, classes root included; callers that
// handle the classes root pick hives themselves.
HiveId HiveOf(Root root) { return root == Root::kLocalMachine ? HiveId::kMachine : HiveId::kUser; }

// Turns a classes-root path into the path stored in a hive: ["X"] becomes
// ["Software","Classes","X"].
Components ClassesPath(const Components& logical) {
  Components comps = Split(std::wstring(kClasses));
  comps.insert(comps.end(), logical.begin(), logical.end());
  return comps;
}

// A key as stored in one hive.
struct Place {
  // hive and id name the row the reads use; folded is the stored path in folded form, for lookups
  // by path.
  HiveId hive;
  std::int64_t id;
  std::string folded;
};

}  // namespace

// Friend of Key: fills and reads its private state.
struct KeyAccess {
  // For the classes root, key_id_ holds the machine-hive row and user_id_ the user-hive row,
  // either of them 0 when absent. For any other root, key_id_ is the row in that root's hive and
  // user_id_ is 0.
  static void Fill(Key* k, Root root, Access access, std::wstring path, std::int64_t id, std::int64_t user_id) {
    k->open_ = true;
    k->root_ = root;
    k->access_ = access;
    k->path_ = std::move(path);
    k->key_id_ = static_cast<std::uint64_t>(id);
    k->user_id_ = static_cast<std::uint64_t>(user_id);
  }
  static std::int64_t MachineId(const Key& k) { return static_cast<std::int64_t>(k.key_id_); }
  static void SetMachineId(Key& k, std::int64_t id) { k.key_id_ = static_cast<std::uint64_t>(id); }

  // Where reads look, in order: HKCR sees HKCU's classes first.
  static std::vector<Place> ReadChain(const Key& k) {
    std::vector<Place> chain;
    if (k.root_ == Root::kClassesRoot) {
      std::string folded = FoldJoin(ClassesPath(Split(k.path_)));
      // A hive whose id is 0 does not hold the key and is left out of the chain, so a classes-root
      // chain has one or two places.
      if (k.user_id_) chain.push_back({HiveId::kUser, static_cast<std::int64_t>(k.user_id_), folded});
      if (k.key_id_) chain.push_back({HiveId::kMachine, static_cast<std::int64_t>(k.key_id_), folded});
    } else {
      chain.push_back({HiveOf(k.root_), static_cast<std::int64_t>(k.key_id_), internal::Fold(k.path_)});
    }
    return chain;
  }
};

namespace {

// Looks a path up in one read-only run. *st reports a failure of the run; the key being absent is
// a nullopt row with *st at kSuccess.
std::optional<KeyRow> Lookup(HiveId hive, const Components& comps, Status* st) {
  std::optional<KeyRow> row;
  *st = RunInHive(hive, internal::Mode::kReadOne, [&](internal::Hive& hive) {
    row = internal::FindKey(hive, FoldJoin(comps));
    return Status::kSuccess;
  });
  return row;
}

Status OpenPhysical(Root root, const Components& comps, Access access, Key* out) {
  // out is closed first, so on every failure the caller is left with a closed Key, never the old
  // one.
  out->Close();
  Key key;
  if (root == Root::kClassesRoot) {
    Components stored = ClassesPath(comps);
    Status su, sm;
    std::optional<KeyRow> user = Lookup(HiveId::kUser, stored, &su);
    std::optional<KeyRow> machine = Lookup(HiveId::kMachine, stored, &sm);
    // The key opens when either hive has it. Errors are reported only when neither does: the
    // machine hive's error first, then the user hive's, otherwise kFileNotFound.
    if (!user && !machine) {
      if (sm != Status::kSuccess) return sm;
      if (su != Status::kSuccess) return su;
      return Status::kFileNotFound;
    }
    // The stored path is the logical one, without the Software\Classes prefix; ReadChain adds the
    // prefix back.
    KeyAccess::Fill(&key, root, access, Join(comps), machine ? machine->id : 0, user ? user->id : 0);
  } else {
    Status st;
    std::optional<KeyRow> row = Lookup(HiveOf(root), comps, &st);
    if (st != Status::kSuccess) return st;
    if (!row) return Status::kFileNotFound;
    KeyAccess::Fill(&key, root, access, Join(comps), row->id, 0);
  }
  *out = std::move(key);
  return Status::kSuccess;
}

// Creates the key in its hive (HKCR: in HKLM's classes).
Status CreatePhysical(Root root, const Components& comps, Access access, Key* out, Disposition* disposition) {
  out->Close();
  HiveId hive = root == Root::kClassesRoot ? HiveId::kMachine : HiveOf(root);
  Components stored = root == Root::kClassesRoot ? ClassesPath(comps) : comps;
  bool created = false;
  KeyRow row;
  Status st = RunInHive(hive, internal::Mode::kWrite, [&](internal::Hive& hive) {
    // The fault hook is asked only when the key will really be created; opening an existing key
    // never fails through it.
    if (internal::FindKey(hive, FoldJoin(stored))) {
      created = false;
    } else {
      Status fault = CheckFault(WriteOp::kCreateKey, root, Join(stored), L"");
      if (fault != Status::kSuccess) return fault;
    }
    row = internal::EnsureKey(hive, stored, &created);
    return Status::kSuccess;
  });
  if (st != Status::kSuccess) return st;
  Key key;
  std::int64_t user_id = 0;
  if (root == Root::kClassesRoot) {
    Status su;
    // The user-hive copy is recorded so later reads still see HKCU first. A failed lookup just
    // leaves user_id at 0.
    if (auto user = Lookup(HiveId::kUser, stored, &su)) user_id = user->id;
  }
  KeyAccess::Fill(&key, root, access, Join(comps), row.id, user_id);
  *out = std::move(key);
  if (disposition) *disposition = created ? Disposition::kCreatedNewKey : Disposition::kOpenedExistingKey;
  return Status::kSuccess;
}

// Builds the full path of parent\sub_key. The view redirect is applied to the joined path, using
// the parent's access bits.
Status ChildComponents(const Key& parent, std::wstring_view sub_key, Components* comps) {
  if (!parent.valid()) return Status::kInvalidHandle;
  *comps = Split(parent.path());
  Components rel;
  Status st = ParsePath(sub_key, &rel);
  if (st != Status::kSuccess) return st;
  comps->insert(comps->end(), rel.begin(), rel.end());
  ApplyView(parent.root(), parent.access(), comps);
  return Status::kSuccess;
}

// Deletes one key (tree=false: only when it has no sub-keys) in the hive that holds it.
Status DeletePhysical(Root root, const Components& comps, bool tree, bool with_self) {
  if (comps.empty()) return Status::kAccessDenied;  // a root is never deleted or wiped
  std::vector<std::pair<HiveId, Components>> places;
  // For the classes root the machine hive is tried before the user hive. The loop stops at the
  // first hive that holds the key, or that fails, and returns that status.
  if (root == Root::kClassesRoot) {
    places.push_back({HiveId::kMachine, ClassesPath(comps)});
    places.push_back({HiveId::kUser, ClassesPath(comps)});
  } else {
    places.push_back({HiveOf(root), comps});
  }
  for (const auto& [hive, stored] : places) {
    Status st = RunInHive(hive, internal::Mode::kWrite, [&](internal::Hive& hive) {
      std::optional<KeyRow> row = internal::FindKey(hive, FoldJoin(stored));
      if (!row) return Status::kFileNotFound;
      // A plain delete of a key that has sub-keys is refused with kAccessDenied and leaves both
      // hives unchanged.
      if (!tree && internal::HasChildren(hive, row->path)) return Status::kAccessDenied;
      Status fault = CheckFault(WriteOp::kDeleteKey, root, Join(stored), L"");
      if (fault != Status::kSuccess) return fault;
      internal::DeleteSubtree(hive, *row, with_self);
      return Status::kSuccess;
    });
    if (st != Status::kFileNotFound) return st;
  }
  return Status::kFileNotFound;
}

// need must be fully contained in the key's access mask: each requested bit has to be granted.
Status CheckKey(const Key& k, Access need) {
  if (!k.valid()) return Status::kInvalidHandle;
  if ((k.access() & need) != need) return Status::kAccessDenied;
  return Status::kSuccess;
}

// Runs fn on each place of the read chain until one answers other than kFileNotFound.
// A place whose key was deleted meanwhile is skipped; all deleted -> kKeyDeleted.
Status ReadThrough(const Key& k,
                   const std::function<Status(internal::Hive&, const Place&)>& fn) {
  bool any_alive = false;
  for (const Place& place : KeyAccess::ReadChain(k)) {
    bool alive = true;
    Status st = RunInHive(place.hive, internal::Mode::kRead, [&](internal::Hive& hive) {
      if (!internal::KeyExists(hive, place.id)) {
        alive = false;
        return Status::kKeyDeleted;
      }
      return fn(hive, place);
    });
    if (alive) any_alive = true;
    // A place whose key vanished is skipped. A kKeyDeleted that fn itself returns for a live key
    // is handed back to the caller like any other answer.
    if (st == Status::kKeyDeleted && !alive) continue;
    if (st != Status::kFileNotFound) return st;
  }
  return any_alive ? Status::kFileNotFound : Status::kKeyDeleted;
}

struct Entry {
  std::string folded;
  std::wstring name;
};

Status MergedSubKeys(const Key& k, std::vector<std::wstring>* out) {
  // emplace never overwrites, so when a name exists in both hives the first place's spelling is
  // kept, which for the classes root is the user hive's.
  std::map<std::string, std::wstring> merged;  // folded -> name; first place wins
  Status st = ReadThrough(k, [&](internal::Hive& hive, const Place& place) {
    for (auto& name : internal::ChildNames(hive, place.folded)) merged.emplace(internal::Fold(name), std::move(name));
    // Returning kFileNotFound makes ReadThrough visit every place, so the lists are merged and the
    // search does not stop at the first hive.
    return Status::kFileNotFound;  // keep going through the chain
  });
  if (st != Status::kFileNotFound) return st;  // kKeyDeleted or I/O error
  out->clear();
  // Names come out sorted by folded form, because that is the map's order, not the hive's order.
  for (auto& [folded, name] : merged) out->push_back(std::move(name));
  return Status::kSuccess;
}

// Unlike the sub-key merge, this keeps chain order and each hive's listing order. seen is searched
// linearly, so duplicates are found by folded name at quadratic cost.
Status MergedValues(const Key& k, bool with_data, std::vector<internal::ValueRow>* out) {
  std::vector<internal::ValueRow> rows;
  std::vector<std::string> seen;
  Status st = ReadThrough(k, [&](internal::Hive& hive, const Place& place) {
    for (auto& row : internal::ListValues(hive, place.id, with_data)) {
      std::string f = internal::Fold(row.name);
      if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
      seen.push_back(std::move(f));
      rows.push_back(std::move(row));
    }
    return Status::kFileNotFound;
  });
  if (st != Status::kFileNotFound) return st;
  *out = std::move(rows);
  return Status::kSuccess;
}

// The HKLM key a write through this key lands on; HKCR keys seen only in HKCU get one.
Status WritePlace(Key& k, Place* place) {
  if (k.root() != Root::kClassesRoot) {
    *place = KeyAccess::ReadChain(k).back();
    return Status::kSuccess;
  }
  Components stored = ClassesPath(Split(k.path()));
  // The machine row is created on first write and its id is stored in k, which is why k is not
  // const. Later writes then reuse it without another lookup.
  if (KeyAccess::MachineId(k) == 0) {
    KeyRow row;
    Status st = RunInHive(HiveId::kMachine, internal::Mode::kWrite, [&](internal::Hive& hive) {
      if (!internal::FindKey(hive, FoldJoin(stored))) {
        Status fault = CheckFault(WriteOp::kCreateKey, k.root(), Join(stored), L"");
        if (fault != Status::kSuccess) return fault;
      }
      row = internal::EnsureKey(hive, stored, nullptr);
      return Status::kSuccess;
    });
    if (st != Status::kSuccess) return st;
    KeyAccess::SetMachineId(k, row.id);
  }
  *place = Place{HiveId::kMachine, KeyAccess::MachineId(k), FoldJoin(stored)};
  return Status::kSuccess;
}

}  // namespace

// Maps each status to the matching Windows error-code name; any value outside the switch gives
// "ERROR_UNKNOWN".
const char* StatusName(Status s) {
  switch (s) {
    case Status::kSuccess: return "ERROR_SUCCESS";
    case Status::kFileNotFound: return "ERROR_FILE_NOT_FOUND";
    case Status::kAccessDenied: return "ERROR_ACCESS_DENIED";
    case Status::kInvalidHandle: return "ERROR_INVALID_HANDLE";
    case Status::kInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case Status::kBadPathname: return "ERROR_BAD_PATHNAME";
    case Status::kMoreData: return "ERROR_MORE_DATA";
    case Status::kNoMoreItems: return "ERROR_NO_MORE_ITEMS";
    case Status::kRegistryIoFailed: return "ERROR_REGISTRY_IO_FAILED";
    case Status::kKeyDeleted: return "ERROR_KEY_DELETED";
  }
  return "ERROR_UNKNOWN";
}

// Resets the key to the closed state; valid() then fails and every operation returns
// kInvalidHandle.
void Key::Close() {
  open_ = false;
  access_ = 0;
  path_.clear();
  key_id_ = 0;
  user_id_ = 0;
}

// Buffer form. With data null and size set, only the size is reported. If *size is too small, for
// example 8 for a 10-byte value, *size becomes 10 and kMoreData is returned with nothing copied. A
// null size skips the size work, but type is still filled.
Status Key::QueryValue(std::wstring_view name, ValueType* type, void* data, std::uint32_t* size) const {
  if (data && !size) return Status::kInvalidParameter;
  ValueType t = ValueType::kNone;
  std::string bytes;
  Status st = QueryValue(name, &t, &bytes);
  if (st != Status::kSuccess) return st;
  if (type) *type = t;
  if (!size) return Status::kSuccess;
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  if (data) {
    if (*size < needed) {
      *size = needed;
      return Status::kMoreData;
    }
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
  }
  *size = needed;
  return Status::kSuccess;
}

Status Key::QueryValue(std::wstring_view name, ValueType* type, std::string* data) const {
  Status st = CheckKey(*this, kKeyQueryValue);
  if (st != Status::kSuccess) return st;
  // One statement per place: it sees the key and its value in one snapshot.
  bool any_alive = false;
  for (const Place& place : KeyAccess::ReadChain(*this)) {
    bool alive = false;
    std::optional<internal::ValueRow> row;
    st = RunInHive(place.hive, internal::Mode::kReadOne, [&](internal::Hive& hive) {
      // FindKeyValue reports, in the same run, whether the key row still exists, so a deleted key
      // and a missing value can be told apart without a race.
      row = internal::FindKeyValue(hive, place.id, name, &alive);
      return Status::kSuccess;
    });
    if (st != Status::kSuccess) return st;
    if (alive) any_alive = true;
    if (!row) continue;
    if (type) *type = static_cast<ValueType>(row->type);
    if (data) *data = std::move(row->data);
    return Status::kSuccess;
  }
  // If no place holds the value, kFileNotFound means some key was alive, and kKeyDeleted means
  // every place's key is gone.
  return any_alive ? Status::kFileNotFound : Status::kKeyDeleted;
}

Status Key::SetValue(std::wstring_view name, ValueType type, std::string_view data) {
  Status st = CheckKey(*this, kKeySetValue);
  if (st != Status::kSuccess) return st;
  // Value names may be at most 16383 characters; the length of data is not checked here.
  if (name.size() > kMaxValueNameChars) return Status::kInvalidParameter;
  Place place;
  st = WritePlace(*this, &place);
  if (st != Status::kSuccess) return st;
  return RunInHive(place.hive, internal::Mode::kWrite, [&](internal::Hive& hive) {
    // The key is checked again inside the write run, because it may have been deleted since
    // WritePlace resolved it.
    if (!internal::KeyExists(hive, place.id)) return Status::kKeyDeleted;
    Status fault = CheckFault(WriteOp::kSetValue, root_, path_, name);
    if (fault != Status::kSuccess) return fault;
    internal::PutValue(hive, place.id, name, static_cast<std::uint32_t>(type), data);
    return Status::kSuccess;
  });
}

Status Key::DeleteValue(std::wstring_view name) {
  Status st = CheckKey(*this, kKeySetValue);
  if (st != Status::kSuccess) return st;
  // A classes-root key seen only in HKCU has no HKLM copy to delete from. This returns early so
  // that WritePlace does not create one just to report not found.
  if (root_ == Root::kClassesRoot && key_id_ == 0) return Status::kFileNotFound;
  Place place;
  st = WritePlace(*this, &place);
  if (st != Status::kSuccess) return st;
  return RunInHive(place.hive, internal::Mode::kWrite, [&](internal::Hive& hive) {
    if (!internal::KeyExists(hive, place.id)) return Status::kKeyDeleted;
    if (!internal::FindValue(hive, place.id, name)) return Status::kFileNotFound;
    Status fault = CheckFault(WriteOp::kDeleteValue, root_, path_, name);
    if (fault != Status::kSuccess) return fault;
    internal::EraseValue(hive, place.id, name);
    return Status::kSuccess;
  });
}

Status Key::SubKeyNames(std::vector<std::wstring>* names) const {
  Status st = CheckKey(*this, kKeyEnumerateSubKeys);
  if (st != Status::kSuccess) return st;
  return MergedSubKeys(*this, names);
}

Status Key::ValueNames(std::vector<std::wstring>* names) const {
  Status st = CheckKey(*this, kKeyQueryValue);
  if (st != Status::kSuccess) return st;
  std::vector<internal::ValueRow> rows;
  st = MergedValues(*this, false, &rows);
  if (st != Status::kSuccess) return st;
  names->clear();
  for (auto& r : rows) names->push_back(std::move(r.name));
  return Status::kSuccess;
}

// The whole merged, sorted list is rebuilt on each call, and the index applies to that snapshot;
// keys added between calls can shift later indexes.
Status Key::EnumKey(std::uint32_t index, std::wstring* name) const {
  std::vector<std::wstring> names;
  Status st = SubKeyNames(&names);
  if (st != Status::kSuccess) return st;
  if (index >= names.size()) return Status::kNoMoreItems;
  *name = std::move(names[index]);
  return Status::kSuccess;
}

Status Key::EnumValue(std::uint32_t index, std::wstring* name, ValueType* type, std::string* data) const {
  Status st = CheckKey(*this, kKeyQueryValue);
  if (st != Status::kSuccess) return st;
  std::vector<internal::ValueRow> rows;
  // Value data is fetched only when the caller asked for it.
  st = MergedValues(*this, data != nullptr, &rows);
  if (st != Status::kSuccess) return st;
  if (index >= rows.size()) return Status::kNoMoreItems;
  internal::ValueRow& row = rows[index];
  if (name) *name = std::move(row.name);
  if (type) *type = static_cast<ValueType>(row.type);
  if (data) *data = std::move(row.data);
  return Status::kSuccess;
}

// A path that fails to parse closes out, matching the failures in OpenPhysical.
Status OpenKey(Root root, std::wstring_view sub_key, Access access, Key* out) {
  Components comps;
  Status st = ParsePath(sub_key, &comps);
  if (st != Status::kSuccess) {
    if (out) out->Close();
    return st;
  }
  ApplyView(root, access, &comps);
  return OpenPhysical(root, comps, access, out);
}

Status OpenKey(const Key& parent, std::wstring_view sub_key, Access access, Key* out) {
  Components comps;
  Status st = ChildComponents(parent, sub_key, &comps);
  if (st != Status::kSuccess) {
    if (out) out->Close();
    return st;
  }
  // The child inherits the parent's 32-/64-bit view bits on top of the requested access.
  return OpenPhysical(parent.root(), comps, access | (parent.access() & (kKeyWow64_32Key | kKeyWow64_64Key)), out);
}

Status GetValue(Root root, std::wstring_view sub_key, Access access, std::wstring_view name, ValueType* type,
                std::string* data) {
  // The classes root needs the two-hive chain, so it goes through a full open. Other roots find
  // the key and the value in one read-only run.
  if (root == Root::kClassesRoot) {
    Key key;
    Status st = OpenKey(root, sub_key, access, &key);
    return st == Status::kSuccess ? key.QueryValue(name, type, data) : st;
  }
  Components comps;
  Status st = ParsePath(sub_key, &comps);
  if (st != Status::kSuccess) return st;
  ApplyView(root, access, &comps);
  bool key_found = false;
  std::optional<internal::ValueRow> row;
  st = RunInHive(HiveOf(root), internal::Mode::kReadOne, [&](internal::Hive& hive) {
    row = internal::FindPathValue(hive, FoldJoin(comps), name, &key_found);
    return Status::kSuccess;
  });
  if (st != Status::kSuccess) return st;
  if (!key_found) return Status::kFileNotFound;
  // The access check comes after the key lookup, so a missing key reports kFileNotFound before a
  // missing kKeyQueryValue bit reports kAccessDenied.
  if ((access & kKeyQueryValue) != kKeyQueryValue) return Status::kAccessDenied;
  if (!row) return Status::kFileNotFound;
  if (type) *type = static_cast<ValueType>(row->type);
  if (data) *data = std::move(row->data);
  return Status::kSuccess;
}

Status CreateKey(Root root, std::wstring_view sub_key, Access access, Key* out, Disposition* disposition) {
  Components comps;
  Status st = ParsePath(sub_key, &comps);
  if (st != Status::kSuccess) {
    if (out) out->Close();
    return st;
  }
  ApplyView(root, access, &comps);
  return CreatePhysical(root, comps, access, out, disposition);
}

Status CreateKey(const Key& parent, std::wstring_view sub_key, Access access, Key* out, Disposition* disposition) {
  Components comps;
  Status st = ChildComponents(parent, sub_key, &comps);
  if (st != Status::kSuccess) {
    if (out) out->Close();
    return st;
  }
  return CreatePhysical(parent.root(), comps, access | (parent.access() & (kKeyWow64_32Key | kKeyWow64_64Key)),
                        out, disposition);
}

// view only selects the 32-/64-bit redirect. An empty sub_key means the root itself and is refused
// with kAccessDenied.
Status DeleteKey(Root root, std::wstring_view sub_key, Access view) {
  Components comps;
  Status st = ParsePath(sub_key, &comps);
  if (st != Status::kSuccess) return st;
  ApplyView(root, view, &comps);
  return DeletePhysical(root, comps, false, true);
}

// An empty sub_key deletes the parent's own key, if it has no sub-keys.
Status DeleteKey(const Key& parent, std::wstring_view sub_key) {
  Components comps;
  Status st = ChildComponents(parent, sub_key, &comps);
  if (st != Status::kSuccess) return st;
  return DeletePhysical(parent.root(), comps, false, true);
}

Status DeleteTree(Root root, std::wstring_view sub_key, Access view) {
  Components comps;
  Status st = ParsePath(sub_key, &comps);
  if (st != Status::kSuccess) return st;
  ApplyView(root, view, &comps);
  return DeletePhysical(root, comps, true, true);
}

Status DeleteTree(const Key& parent, std::wstring_view sub_key) {
  Components comps;
  Status st = ChildComponents(parent, sub_key, &comps);
  if (st != Status::kSuccess) return st;
  // With an empty sub_key the parent's sub-keys are removed but the parent key itself stays.
  return DeletePhysical(parent.root(), comps, true, !sub_key.empty());
}

std::string HiveFileName(Root root) {
  // The classes root spans two hives, so it has no single file; the result is an empty string.
  if (root == Root::kClassesRoot) return {};
  return internal::HiveFile(HiveOf(root)).string();
}

// Takes the same lock that CheckFault uses to copy the hook. An empty hook turns fault injection
// off.
void SetWriteFaultHookForTesting(WriteFaultHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

void ResetForTesting() { internal::DropHivesForTesting(); }

void SetFailureSink(FailureSink sink) { internal::SetFailureSinkImpl(std::move(sink)); }

void SetBusyWaitForTesting(std::chrono::milliseconds per_operation, std::chrono::milliseconds per_run,
                           std::function<void(std::chrono::milliseconds)> sleep) {
  internal::SetBusyWaitImpl(per_operation, per_run, std::move(sleep));
}

}  // namespace platform::registry
