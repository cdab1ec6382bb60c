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
#endif

#endif
