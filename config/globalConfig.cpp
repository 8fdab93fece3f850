// The process-wide configuration object, built before main runs and destroyed at exit.
#include "config/config.h"

config globalConfig;
