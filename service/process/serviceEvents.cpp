// The five process-wide events; see serviceEvents.h.
#include "service/process/serviceEvents.h"

ZELT_namespace::event stopEvent(true);
ZELT_namespace::event hangupEvent(false);
ZELT_namespace::event windowChangeEvent(false);
ZELT_namespace::event user1Event(false);
ZELT_namespace::event user2Event(false);
