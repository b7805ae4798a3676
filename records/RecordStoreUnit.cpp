#include "RecordStoreUnit.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include "DoorlockRecordManagerUnit.h"
#include "GlobalUnit.h"
#include "PgRecordStoreUnit.h"
#include "RecordTextUnit.h"
#include "SysOptionUnit.h"

namespace {

std::unique_ptr<TIssueRecordStore> InstalledStore;

}  // namespace

bool OpenRecordStore(const std::string& programFolder, const std::string& recordStore) {
  bool opened = false;
  try {
    CloseRecordStore();
    if (recordStore.empty()) {
      auto store = std::make_unique<TDoorlockRecordManager>(RecordDatabasePath(programFolder));
      opened = store->Open();  // logs its own failure; every operation tries again
      InstalledStore = std::move(store);
    } else {
      auto store = std::make_unique<TPgRecordStore>(recordStore);
      opened = store->Open();  // likewise
      InstalledStore = std::move(store);
    }
    DoorlockRecordManager = InstalledStore.get();
    // A copy of a card then carries the current time as its check-in, which can
    // shut the first card out: the operator must hear of it, not only the log.
    if (!opened && SysOption != nullptr && (SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord)) {
      const std::string consequence =
          "UseNativeDoorlockDb 或 SaveDoorlockRecord 已开启：重复卡将以当前时间为入住时间，发卡记录不会保存。";
      const std::string consequenceInEnglish =
          "with UseNativeDoorlockDb or SaveDoorlockRecord on, a duplicate card gets the current time as its check-in "
          "and no issue records are kept. ";
      if (recordStore.empty()) {
        auto* file = static_cast<TDoorlockRecordManager*>(InstalledStore.get());
        const std::string error = file->OpenError();
        // A file without the tables, by its kind; otherwise one that is missing or cannot be opened.
        std::string remedy = "运行 quarvel --init-db 创建它（或检查文件的权限），然后重新启动";
        std::string remedyInEnglish = "Create it with quarvel --init-db (or check the file's permissions), then restart";
        const std::string denied = std::generic_category().message(EACCES);
        if (error.find(denied) != std::string::npos) {
          // Made by root (or copied in by another user): the service may not open it.
          remedy = "服务的用户无权打开它（" + denied + "）：把它交给服务的用户（与程序目录同一所有者，例如 chown --reference=" +
                   programFolder + " " + file->FileName() + "），然后重新启动";
          remedyInEnglish = "The service's user may not open it (" + denied +
                            "): give it to the service's user (the program folder's owner, e.g. chown --reference=" +
                            programFolder + " " + file->FileName() + "), then restart";
        } else if (error.find("an empty database") != std::string::npos) {
          remedy = "它是一个空数据库：运行 quarvel --init-db 在其中建表，然后重新启动";
          remedyInEnglish = "It is an empty database: create the tables in it with quarvel --init-db, then restart";
        } else if (error.find("a database of something else") != std::string::npos ||
                   error.find("not a database") != std::string::npos) {
          remedy = "它不是本程序的记录库：把它移到别处，运行 quarvel --init-db 新建，然后重新启动";
          remedyInEnglish =
              "It is not this program's record store: move it elsewhere, create a new one with quarvel --init-db, "
              "then restart";
        }
        WriteNotice("记录库 " + file->FileName() + " 无法打开，" + consequence + remedy,
                    "the record store " + file->FileName() + " cannot be opened: " + consequenceInEnglish +
                        remedyInEnglish);
      } else {
        const std::string location = static_cast<TPgRecordStore*>(InstalledStore.get())->Location();
        WriteNotice("记录库 " + location + " 无法连接，" + consequence +
                        "检查数据库服务器和 RecordStore（首次使用前运行 quarvel --init-db 建表）；服务器恢复后会自动重新连接",
                    "the record store " + location + " cannot be reached: " + consequenceInEnglish +
                        "Check the database server and RecordStore (create the tables with quarvel --init-db before "
                        "first use); the service connects again by itself once the server is back");
      }
    }
  } catch (const std::exception& e) {
    LogRecordStoreError("Open", e.what());
  }
  return opened;
}

void CloseRecordStore() {
  if (DoorlockRecordManager == InstalledStore.get()) DoorlockRecordManager = nullptr;
  InstalledStore.reset();
}

int CreateRecordStore(const std::string& programFolder, const std::string& recordStore, std::string& message) {
  if (recordStore.empty()) return CreateRecordDatabase(programFolder, message);
  return CreatePgRecordTables(recordStore, message);
}
