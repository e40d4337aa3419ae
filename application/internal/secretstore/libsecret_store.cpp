#include "secretstore/libsecret_store.h"

#include <libsecret/secret.h>

#include <utility>

#include "base/secret_bytes.h"

namespace secretstore {

namespace {

// Longest wait for one D-Bus call to the Secret Service, so that a stuck
// keyring daemon turns into an error instead of a hung caller.
constexpr int kCallTimeoutMs = 10000;

constexpr const char* kSchemaName = "com.shellwick.Secret";
constexpr const char* kServiceName = "Shellwick";

constexpr const char* kPromptRefused =
    "the keyring asked to prompt the user, which this program never does";

const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A SecretService whose prompts fail at once. libsecret routes every prompt
// the Secret Service hands back (unlocking, confirming a change) through
// these hooks; failing there means no call waits on a dialog.
struct ShellwickQuietService {
  SecretService parent;
};
struct ShellwickQuietServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(ShellwickQuietService, quiet_service, SECRET_TYPE_SERVICE)

GVariant* QuietPromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                          GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
  return nullptr;
}

void QuietPromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, cancellable, callback, data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", kPromptRefused);
  g_object_unref(task);
}

GVariant* QuietPromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void quiet_service_class_init(ShellwickQuietServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = QuietPromptSync;
  service->prompt_async = QuietPromptAsync;
  service->prompt_finish = QuietPromptFinish;
}

void quiet_service_init(ShellwickQuietService*) {}

// Owners for the GLib values used below.
struct ErrorBox {
  GError* err = nullptr;
  ~ErrorBox() {
    if (err != nullptr) g_error_free(err);
  }
  GError** out() { return &err; }
};

template <typename T>
struct ObjectRef {
  T* ptr = nullptr;
  explicit ObjectRef(T* p = nullptr) : ptr(p) {}
  ~ObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& o) noexcept : ptr(o.ptr) { o.ptr = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    std::swap(ptr, o.ptr);
    return *this;
  }
};

struct Attributes {
  GHashTable* table;
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ValueRef {
  SecretValue* value;
  ~ValueRef() {
    if (value != nullptr) secret_value_unref(value);
  }
};

apperr::Error Unavailable(const char* why) {
  return apperr::Error::Plain(std::string("secretstore: the keyring is unavailable: ") + why);
}

// Attribute values travel as D-Bus strings, which must be UTF-8 without NULs.
apperr::Status CheckName(const std::string& name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return apperr::Error::Plain("secretstore: the name is not valid UTF-8");
  return {};
}

// Never empty for a name CheckName accepted.
Attributes AttributesFor(const std::string& name) {
  return {secret_attributes_build(Schema(), "service", kServiceName, "name", name.c_str(),
                                  nullptr)};
}

}  // namespace

struct OsStore::Connection {
  ObjectRef<SecretService> service;
};

struct OsStore::Call {
  SecretService* service = nullptr;
  ObjectRef<SecretCollection> collection;
  // Set when a call failed in a way a new connection may cure.
  bool retry = false;

  // The error for a failed libsecret call. Time-outs and refused prompts are
  // not retried: a second try would only wait or be refused again.
  apperr::Error Failed(const GError* err) {
    retry = err != nullptr && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
            !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
    return apperr::Error::Wrap(
        "secretstore: the keyring is unavailable",
        apperr::Error::Plain(err != nullptr ? err->message : "unknown error"));
  }
};

OsStore::OsStore() = default;
OsStore::~OsStore() = default;

apperr::Result<std::string> OsStore::Run(
    const std::function<apperr::Result<std::string>(Call&)>& op) {
  base::MutexLock lock(mu_);
  for (int attempt = 0;; ++attempt) {
    const bool reused = conn_ != nullptr;
    Call call;
    // Invoked at once, under the lock; the analysis cannot see into lambdas.
    auto result = [&]() NO_THREAD_SAFETY_ANALYSIS -> apperr::Result<std::string> {
      if (!conn_) {
        ErrorBox err;
        // The service proxy carries the call time-out; collection and item
        // proxies get it as they are made.
        gpointer obj = g_initable_new(quiet_service_get_type(), nullptr, err.out(), "flags",
                                      SECRET_SERVICE_OPEN_SESSION, "g-default-timeout",
                                      kCallTimeoutMs, nullptr);
        if (obj == nullptr) return call.Failed(err.err);
        conn_ = std::make_unique<Connection>(Connection{ObjectRef<SecretService>(SECRET_SERVICE(obj))});
      }
      call.service = conn_->service.ptr;

      // Every operation needs the default keyring unlocked. A fresh proxy
      // each time, so its locked state is current.
      ErrorBox err;
      call.collection.ptr = secret_collection_for_alias_sync(
          call.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out());
      if (err.err != nullptr) return call.Failed(err.err);
      if (call.collection.ptr == nullptr) return Unavailable("there is no default keyring");
      if (secret_collection_get_locked(call.collection.ptr))
        return Unavailable("the default keyring is locked");
      g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(call.collection.ptr), kCallTimeoutMs);
      return op(call);
    }();
    if (result.ok() || !call.retry) return result;
    conn_.reset();
    if (!reused || attempt > 0) return result;
  }
}

apperr::Result<std::string> OsStore::Get(const std::string& name) {
  if (auto checked = CheckName(name); !checked) return checked.error();
  return Run([&](Call& call) -> apperr::Result<std::string> {
    Attributes attrs = AttributesFor(name);
    ErrorBox err;
    // Unlocked matches come first. Nothing is unlocked here, so a match
    // found only in some other, locked keyring stays locked.
    ItemList items{secret_service_search_sync(call.service, Schema(), attrs.table,
                                              SECRET_SEARCH_NONE, nullptr, err.out())};
    if (err.err != nullptr) return call.Failed(err.err);
    if (items.list == nullptr) return ErrNotFound();

    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return Unavailable("the item is locked");
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(item), kCallTimeoutMs);
    if (!secret_item_load_secret_sync(item, nullptr, err.out())) return call.Failed(err.err);
    ValueRef value{secret_item_get_secret(item)};
    if (value.value == nullptr) return Unavailable("it returned no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.value, &length);
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    auto decoded = DecodeBase64(text);
    base::Wipe(text);
    return decoded;
  });
}

apperr::Status OsStore::Set(const std::string& name, const std::string& value) {
  if (auto checked = CheckName(name); !checked) return checked.error();
  std::string text = EncodeBase64(value);
  if (text.size() > kMaxEncodedSize) {
    base::Wipe(text);
    return apperr::Error::Plain("secretstore: value too large");
  }
  // libsecret keeps its copy in memory it wipes on release.
  ValueRef secret{secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain")};
  base::Wipe(text);

  auto result = Run([&](Call& call) -> apperr::Result<std::string> {
    Attributes attrs = AttributesFor(name);
    const std::string label = std::string(kServiceName) + ":" + name;
    ErrorBox err;
    ObjectRef<SecretItem> item(secret_item_create_sync(call.collection.ptr, Schema(), attrs.table,
                                                       label.c_str(), secret.value,
                                                       SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                       err.out()));
    if (item.ptr == nullptr) return call.Failed(err.err);
    return std::string();
  });
  if (!result) return std::move(result).error();
  return {};
}

apperr::Status OsStore::Delete(const std::string& name) {
  if (auto checked = CheckName(name); !checked) return checked.error();
  auto result = Run([&](Call& call) -> apperr::Result<std::string> {
    Attributes attrs = AttributesFor(name);
    ErrorBox err;
    ItemList items{secret_service_search_sync(call.service, Schema(), attrs.table,
                                              SECRET_SEARCH_ALL, nullptr, err.out())};
    if (err.err != nullptr) return call.Failed(err.err);
    // Refuse before deleting anything, so a partly locked store is left whole.
    for (GList* l = items.list; l != nullptr; l = l->next)
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
        return Unavailable("the item is locked");
    for (GList* l = items.list; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(item), kCallTimeoutMs);
      if (!secret_item_delete_sync(item, nullptr, err.out())) return call.Failed(err.err);
    }
    return std::string();
  });
  if (!result) return std::move(result).error();
  return {};
}

std::shared_ptr<Store> NewOsStore() { return std::make_shared<OsStore>(); }

}  // namespace secretstore
