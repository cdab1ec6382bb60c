#include "host/globals.h"

/* Zero-initialised static storage: the record needs no constructor. */
extern "C" zend_vorlixprotect_globals vorlixprotect_globals;
zend_vorlixprotect_globals vorlixprotect_globals;
