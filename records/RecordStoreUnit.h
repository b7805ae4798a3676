// The record store the program runs with: the SQLite file of one desk or the
// PostgreSQL server that several desks share, as [DoorlockOption] RecordStore says.
#pragma once

#include <string>

// Start-up: creates the store that `recordStore` ([DoorlockOption] RecordStore)
// names: empty, the SQLite file programFolder + "Client.db"; otherwise a
// PostgreSQL connection string. Installs it as DoorlockRecordManager and opens
// it; a failure is logged, false returned, and the program runs on.
bool OpenRecordStore(const std::string& programFolder, const std::string& recordStore = "");
// Shutdown: uninstalls the store and releases it with its connection.
void CloseRecordStore();

// quarvel --init-db for the store `recordStore` names (see OpenRecordStore,
// CreateRecordDatabase and CreatePgRecordTables).
int CreateRecordStore(const std::string& programFolder, const std::string& recordStore, std::string& message);
