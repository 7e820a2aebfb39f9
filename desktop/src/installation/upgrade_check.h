#pragma once
// Kept for the files that include it: the release target and the upgrade check live in
// installation/release_target.h.

#include "installation/release_target.h"
