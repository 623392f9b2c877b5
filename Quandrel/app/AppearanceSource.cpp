// The appearance interface has no code of its own; this file gives its signal a home (the meta-object code).
#include "Quandrel/app/AppearanceSource.h"
