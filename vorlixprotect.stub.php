<?php

/** @generate-function-entries */

/*
 * Functions for agent-supplied code. Outside that code they refuse to work
 * (except __vrmta given the current request id). None declares a return type.
 */

/** @return null */
function __vrstop() {}

/** @return string|null */
function __vrigs() {}

/** @return array|null */
function __vrigc() {}

/**
 * @param string $message
 * @param bool|array $wait_for_response
 * @return string|null
 */
function __vrmta($message, $wait_for_response) {}

/**
 * @param string $filename
 * @return bool
 */
function __vrinclude($filename) {}

/**
 * @param string $function_name
 * @return mixed
 */
function __vrbfw($function_name, array $function_args) {}
