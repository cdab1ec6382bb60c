/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: c518d1efe1bfc02f83e0ed3cd18ae21e0bdedd59 */

ZEND_BEGIN_ARG_INFO_EX(arginfo___vrstop, 0, 0, 0)
ZEND_END_ARG_INFO()

#define arginfo___vrigs arginfo___vrstop

#define arginfo___vrigc arginfo___vrstop

ZEND_BEGIN_ARG_INFO_EX(arginfo___vrmta, 0, 0, 2)
	ZEND_ARG_INFO(0, message)
	ZEND_ARG_INFO(0, wait_for_response)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo___vrinclude, 0, 0, 1)
	ZEND_ARG_INFO(0, filename)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo___vrbfw, 0, 0, 2)
	ZEND_ARG_INFO(0, function_name)
	ZEND_ARG_TYPE_INFO(0, function_args, IS_ARRAY, 0)
ZEND_END_ARG_INFO()


ZEND_FUNCTION(__vrstop);
/* Through the defines above, __vrigs and __vrigc reuse the arginfo of __vrstop, so all three take
   no arguments. */
ZEND_FUNCTION(__vrigs);
ZEND_FUNCTION(__vrigc);
/* __vrmta requires both of its arguments, and __vrinclude requires one. */
ZEND_FUNCTION(__vrmta);
ZEND_FUNCTION(__vrinclude);
/* __vrbfw is the only function that types an argument: function_args must be a non-null array. */
ZEND_FUNCTION(__vrbfw);


/* Registers each function with the engine, paired with its arginfo. ZEND_FE_END ends the table. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(__vrstop, arginfo___vrstop)
	ZEND_FE(__vrigs, arginfo___vrigs)
	ZEND_FE(__vrigc, arginfo___vrigc)
	ZEND_FE(__vrmta, arginfo___vrmta)
	ZEND_FE(__vrinclude, arginfo___vrinclude)
	ZEND_FE(__vrbfw, arginfo___vrbfw)
	ZEND_FE_END
};
