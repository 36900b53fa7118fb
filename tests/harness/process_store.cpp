#include "harness/process_store.h"

#include <memory>

#include "config/config.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "harness/temp_dir.h"

namespace mb_test {

namespace {

// The folder outlives the store: the store is declared after it, so it is
// closed first at the process's end.
struct Store {
  TempDir folder{"mb-store"};
  std::unique_ptr<MailDao> dao;
  Store() {
    config::set_user_path(folder.path().string());
    create_db();
    dao = std::make_unique<MailDao>(config::db_path());
  }
};

}  // namespace

MailDao& process_store() {
  static Store store;
  return *store.dao;
}

AccountManager& process_registry() {
  static AccountManager registry;
  return registry;
}

}  // namespace mb_test
