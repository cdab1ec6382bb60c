/*
 * Test-only PHP functions, compiled only into the developer build (VP_TESTING):
 * the phpize build never has them. They let the integration tests drive one
 * layer of the module directly.
 */
#ifndef VORLIXPROTECT_HOST_TESTING_H
#define VORLIXPROTECT_HOST_TESTING_H

#ifdef VP_TESTING
void vp_register_test_functions(int module_type);
void vp_register_channel_test_functions(int module_type);
void vp_register_event_test_functions(int module_type);
/* Start-up, before the module takes anything over: notes the handler of each
 * built-in the module takes over, as the engine has it. */
void vp_test_note_builtin_handlers(void);
/* The very end of shut-down: when VP_TEST_SHUTDOWN_HANDLERS names a file,
 * writes one line per built-in noted at start-up, "<name> restored" or
 * "<name> still taken over". */
void vp_test_check_builtin_handlers(void);
#endif

#endif
