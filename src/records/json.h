// The JSON forms of the records: writers, the strict reader of stored texts, the decoders of
// command arguments, and the number text they share.
#pragma once

#include "records/json_args.h"
#include "records/json_number.h"
#include "records/json_read.h"
#include "records/json_write.h"
