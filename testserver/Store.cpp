/*
 * addRecord and clearRecords keep records, recordIndex and names in step, so each lookup sees the
 * same records.
 */
#include "Store.h"

namespace vlt::testserver {

void Store::addRecord(Record record) {
    names.emplace(record.safeboxId, record.fields.value("name", std::string()));
    recordIndex[record.id] = records.size();
    records.push_back(std::move(record));
}

void Store::clearRecords() {
    records.clear();
    recordIndex.clear();
    names.clear();
}

} // namespace vlt::testserver
