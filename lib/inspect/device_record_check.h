#pragma once

#include <string>

#include "inspect/inspect.h"
#include "records/record_view.h"

namespace vorlax {

// Adds the check `device_record` to `result`, whose OTA record is decoded:
// each image it describes (app1, app2, image_update) must start where the
// device's bank for it (bank1, bank2, image_update) starts, and its version
// must not be below the bank's (a rollback) unless `allow_downgrade`; an
// equal version warns. `path` names the device record.
void check_device_record(const BootRecordView& device, const std::string& path, bool allow_downgrade,
                         Inspection& result);

}  // namespace vorlax
