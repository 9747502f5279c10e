// The owner of a libblkid probe.
#pragma once

#include <blkid.h>

#include "owned.h"

using OwnedBlkidProbe = Owned<struct blkid_struct_probe, blkid_free_probe>;
