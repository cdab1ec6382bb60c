mod packaging/vorlixprotect.ini
