/*
 * A dv_ipc_ns_read_var that is no function the addon may call, linked with
 * partial_ipc.c built without one: AS names what it is instead. A library
 * like this loads, and the first read() would jump into data, to address 0
 * or into a thread's storage. AS_ifunc is the one good kind: a function
 * picked by a resolver at load.
 */
/* Not DUVA_IPC_NS_API.h: it declares the function this file defines as data. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
#define AS_data 1
#define AS_absolute 2
#define AS_absolute_function 3
#define AS_tls 4
#define AS_function_in_data 5
#define AS_ifunc 6

#if AS == AS_data
EXPORT int dv_ipc_ns_read_var = 1;
#elif AS == AS_absolute
__asm__(".globl dv_ipc_ns_read_var\n.set dv_ipc_ns_read_var, 0\n");
#elif AS == AS_absolute_function
__asm__(
    ".globl dv_ipc_ns_read_var\n.type dv_ipc_ns_read_var, %function\n.set dv_ipc_ns_read_var, 0\n");
#elif AS == AS_tls
EXPORT __thread int dv_ipc_ns_read_var = 1;
#elif AS == AS_function_in_data
/* Typed as a function, but in a writable data section. */
__asm__(
    ".data\n.globl dv_ipc_ns_read_var\n.type dv_ipc_ns_read_var, %function\n"
    "dv_ipc_ns_read_var:\n.long 0\n.size dv_ipc_ns_read_var, 4\n.text\n");
#elif AS == AS_ifunc
typedef int32_t ReadVar(void* c, char* buf, int32_t size, const char* name);

static int32_t readOne(void* c, char* buf, int32_t size, const char* name) {
  if (!c || !buf || size < 2 || !name) return -1; /* DV_IPC_NS_ERR_INVALID_ARGUMENT */
  strcpy(buf, "1");
  return 0; /* DV_IPC_NS_OK */
}

static ReadVar* resolveReadVar(void) {
  return readOne;
}

EXPORT int32_t dv_ipc_ns_read_var(void* c, char* buf, int32_t size, const char* name)
    __attribute__((ifunc("resolveReadVar")));
#endif
