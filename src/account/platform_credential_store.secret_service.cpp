/*
 * Implements the credential store on the Secret Service through libsecret, connecting anew with a
 * session on each call. Items are found by the entry's target attribute alone. The desktop is
 * asked to unlock locked items, or the default collection, before anything is done with them.
 * Reads take the most recently modified unlocked item. Writes create or replace an item in the
 * default collection, then delete other unlocked items with the same target. Removal deletes every
 * matching unlocked item. Errors become ShellPath failures prefixed as an access failure or as a
 * failure of the store.
 */
#include "account/platform_credential_store.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <libsecret/secret.h>

#include "glib/glib_handle.h"

namespace hearthkin {

namespace {

constexpr const char* kSchemaName = "com.orrindale-v.hearthkin.Credential";
// store_error picks one of these two prefixes by is_access_error, so the message tells an
// unreachable or locked store from a failing one.
constexpr const char* kAccessPrefix = "Couldn't access platform secure storage: ";
constexpr const char* kFailurePrefix = "Platform secure storage failure: ";
constexpr const char* kLockedMessage = "the collection that holds the entry is locked";
constexpr const char* kNoCollectionMessage = "there is no default collection";

// Unrefs every object in the list, then frees the list, as the owner of a search result must.
void free_object_list(GList* list) {
  g_list_free_full(list, g_object_unref);
}
using OwnedSchema = GHandle<SecretSchema, secret_schema_unref>;
using OwnedTable = GHandle<GHashTable, g_hash_table_unref>;
using OwnedValue = GHandle<SecretValue, secret_value_unref>;
using OwnedItems = GHandle<GList, free_object_list>;

// The library's message without the D-Bus error name in front of it.
std::string library_message(GError* error) {
  // Stripping rewrites the message in place on the caller's GError, so the name is removed only
  // when the error came from the remote side.
  if (g_dbus_error_is_remote_error(error)) {
    g_dbus_error_strip_remote_error(error);
  }
  return error->message != nullptr ? error->message : "unknown error";
}

// No reachable service, or a locked collection, is an access failure; anything else is a
// failure of the store itself.
bool is_access_error(const GError* error) {
  // Of the library's own errors, only a locked collection is an access failure. Any GIO error
  // counts as access.
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED;
  }
  if (error->domain == G_IO_ERROR) {
    return true;
  }
  // These D-Bus codes mean the service could not be found, started, reached or authenticated in
  // time.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        break;
    }
  }
  return false;
}

AppError store_error(GError* error) {
  // A locked-collection error, for example, gets "Couldn't access platform secure storage: "
  // before the library's text.
  const bool access = is_access_error(error);
  return AppError::shell_path((access ? kAccessPrefix : kFailurePrefix) + library_message(error));
}

AppError locked_error() {
  return AppError::shell_path(std::string(kAccessPrefix) + kLockedMessage);
}

// The schema matches items by attributes only, so an entry written by another program
// under the same target is this entry.
SecretSchema* new_schema() {
  // The attribute list is name/type pairs ended by nullptr. Search uses only target, but writing
  // also sets service and user.
  return secret_schema_new(
      kSchemaName, SECRET_SCHEMA_DONT_MATCH_NAME, "target", SECRET_SCHEMA_ATTRIBUTE_STRING,
      "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
}

// The table has no destroy functions, so it borrows keys and values; the entry's strings must
// outlive it, which holds within each call.
GHashTable* new_attributes() {
  return g_hash_table_new(g_str_hash, g_str_equal);
}

// Connects to the service with a session for passing secrets.
AppResult<SecretService*> connect() {
  GErrorHandle error;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, out_param(error));
  if (service == nullptr) {
    // A null service with no error still needs a message, so a fixed one is given.
    if (error.get() == nullptr) {
      return fail(AppError::shell_path(std::string(kAccessPrefix) + "no secret service"));
    }
    return fail(AppError::shell_path(kAccessPrefix + library_message(error.get())));
  }
  return service;
}

// `unlocked` points into the list owned by `items`, so it must be cleared before `items` is reset
// or freed.
struct Found {
  std::vector<SecretItem*> unlocked;  // borrowed from `items`
  bool locked = false;
  OwnedItems items;
};

// Every item with the entry's target, locked ones included: a locked collection would
// otherwise look like no entry at all.
AppResult<void> find_items(SecretService* service, const CredentialEntry& entry, Found& found,
                           bool load_secrets) {
  OwnedSchema schema(new_schema());
  OwnedTable attributes(new_attributes());
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                      const_cast<char*>(entry.target.c_str()));
  GErrorHandle error;
  // SECRET_SEARCH_ALL returns every match, not just the first. Locked items come back still
  // locked. LOAD_SECRETS asks for secrets with the results.
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets)
    flags |= SECRET_SEARCH_LOAD_SECRETS;
  found.items.reset(secret_service_search_sync(service, schema.get(), attributes.get(),
                                               static_cast<SecretSearchFlags>(flags), nullptr,
                                               out_param(error)));
  if (error.get() != nullptr) {
    return fail(store_error(error.get()));
  }
  // Splits the results into locked ones, which only set a flag, and unlocked ones kept for use.
  for (GList* node = found.items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      found.locked = true;
    } else {
      found.unlocked.push_back(item);
    }
  }
  return {};
}

// Asks the service to unlock the objects; it shows the desktop's own prompt for the
// keyring password. True when they were unlocked, false when the person declined.
AppResult<bool> unlock(SecretService* service, GList* objects) {
  GErrorHandle error;
  GList* unlocked = nullptr;
  // Only whether anything was unlocked matters, so the returned list is freed at once, before the
  // error is looked at.
  secret_service_unlock_sync(service, objects, nullptr, &unlocked, out_param(error));
  const bool any = unlocked != nullptr;
  g_list_free_full(unlocked, g_object_unref);
  if (error.get() != nullptr) {
    return fail(store_error(error.get()));
  }
  return any;
}

// Finds the entry's items, asking once to unlock those that are locked.
AppResult<void> find_unlocked_items(SecretService* service, const CredentialEntry& entry,
                                    Found& found, bool load_secrets) {
  auto searched = find_items(service, entry, found, load_secrets);
  if (!searched || !found.locked) {
    return searched;
  }
  // Builds a list that borrows the locked items; g_list_free drops only the list nodes, and
  // found.items still owns the objects.
  GList* locked = nullptr;
  for (GList* node = found.items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      locked = g_list_prepend(locked, node->data);
    }
  }
  auto opened = unlock(service, locked);
  g_list_free(locked);
  if (!opened) {
    return fail(std::move(opened).error());
  }
  if (!*opened) {
    return {};  // declined: the locked items stay locked, and the caller says so
  }
  // After unlocking, the search runs again so that locked states and loaded secrets are fresh. The
  // borrowed pointers are cleared before their list is released.
  found.unlocked.clear();
  found.locked = false;
  found.items.reset();
  return find_items(service, entry, found, load_secrets);
}

class SecretServiceStore final : public CredentialStore {
 public:
  AppResult<std::optional<std::string>> read(const CredentialEntry& entry) override {
    auto service = connect();
    if (!service)
      return fail(std::move(service).error());
    // The reference from connect is released when read returns by any path.
    GObjectHandle<SecretService> owned_service(*service);

    Found found;
    auto searched = find_unlocked_items(*service, entry, found, true);
    if (!searched)
      return fail(std::move(searched).error());
    // No unlocked item but a locked one means the person declined, or it stayed locked, so this
    // fails; with neither, there is no entry.
    if (found.unlocked.empty()) {
      if (found.locked)
        return fail(locked_error());
      return std::optional<std::string>{};
    }
    // Should another program have left a second item, the newest one counts.
    SecretItem* newest = found.unlocked.front();
    // Only a strictly newer time replaces the choice, so on equal times the earliest in the list
    // wins.
    for (SecretItem* item : found.unlocked) {
      if (secret_item_get_modified(item) > secret_item_get_modified(newest))
        newest = item;
    }
    OwnedValue value(secret_item_get_secret(newest));
    // A secret missing after the search is loaded on demand. If it is still missing, that is
    // reported as locked.
    if (value == nullptr) {
      GErrorHandle error;
      if (!secret_item_load_secret_sync(newest, nullptr, out_param(error))) {
        return fail(error.get() != nullptr ? store_error(error.get()) : locked_error());
      }
      value.reset(secret_item_get_secret(newest));
      if (value == nullptr)
        return fail(locked_error());
    }
    gsize length = 0;
    // The string is built from bytes and length, so a secret with NUL bytes is kept whole.
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(bytes, length)};
  }

  AppResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
    auto service = connect();
    if (!service)
      return fail(std::move(service).error());
    GObjectHandle<SecretService> owned_service(*service);

    GErrorHandle error;
    // SECRET_COLLECTION_NONE opens the default-alias collection without loading its items.
    GObjectHandle<SecretCollection> collection(secret_collection_for_alias_sync(
        *service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, out_param(error)));
    if (error.get() != nullptr)
      return fail(store_error(error.get()));
    // No error and no collection means nothing answers to the default alias.
    if (collection.get() == nullptr) {
      return fail(AppError::shell_path(std::string(kAccessPrefix) + kNoCollectionMessage));
    }
    if (secret_collection_get_locked(collection.get())) {
      // A single stack node hands unlock a one-item list without allocating. It must not be freed
      // with the GList functions.
      GList one{collection.get(), nullptr, nullptr};
      // Declined: the service's own refusal below says so.
      auto opened = unlock(*service, &one);
      if (!opened)
        return fail(std::move(opened).error());
    }

    OwnedSchema schema(new_schema());
    OwnedTable attributes(new_attributes());
    g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                        const_cast<char*>(entry.target.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("user"),
                        const_cast<char*>(entry.user.c_str()));
    OwnedValue value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // SECRET_ITEM_CREATE_REPLACE has the service replace an item in this collection with the same
    // attributes instead of adding one.
    GObjectHandle<SecretItem> created(secret_item_create_sync(
        collection.get(), schema.get(), attributes.get(), entry.label.c_str(), value.get(),
        SECRET_ITEM_CREATE_REPLACE, nullptr, out_param(error)));
    // A refusal with no error is taken as the collection staying locked, as when the unlock prompt
    // was declined.
    if (created.get() == nullptr) {
      if (error.get() == nullptr)
        return fail(locked_error());
      return fail(store_error(error.get()));
    }

    // The new item replaces the entry whole: other items under the same target go.
    Found found;
    // Cleanup is best effort: a failed search or delete is ignored, since the new item is already
    // stored. It uses find_items, so no prompt appears here and locked duplicates stay.
    if (find_items(*service, entry, found, false)) {
      // Items are compared by their D-Bus object paths, so the new item itself is never deleted.
      const char* created_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
      for (SecretItem* item : found.unlocked) {
        const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        if (std::strcmp(path, created_path) != 0) {
          secret_item_delete_sync(item, nullptr, nullptr);
        }
      }
    }
    return {};
  }

  AppResult<void> remove(const CredentialEntry& entry) override {
    auto service = connect();
    if (!service)
      return fail(std::move(service).error());
    GObjectHandle<SecretService> owned_service(*service);

    Found found;
    // Secrets are not loaded, since removal only needs the items.
    auto searched = find_unlocked_items(*service, entry, found, false);
    if (!searched)
      return searched;
    // If any matching item is still locked after the prompt, nothing is deleted.
    if (found.locked)
      return fail(locked_error());
    for (SecretItem* item : found.unlocked) {
      GErrorHandle error;
      // An item already gone counts as removed, so a concurrent deletion does not make removal
      // fail.
      if (!secret_item_delete_sync(item, nullptr, out_param(error))) {
        if (error.get() != nullptr && error->domain == SECRET_ERROR &&
            error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
          continue;
        }
        return fail(error.get() != nullptr ? store_error(error.get()) : locked_error());
      }
    }
    return {};
  }
};

}  // namespace

// The store keeps no state, so each call returns a new one.
std::unique_ptr<CredentialStore> platform_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace hearthkin
