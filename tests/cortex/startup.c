/* Start-up code for QEMU's mps2-an386: the vector table and a reset
   handler that turns the FPU on before any float code runs (the hard-float
   ABI uses its registers even for argument passing), copies .data, clears
   .bss, opens the semihosting streams, runs the constructors and exits
   with main's status, which QEMU returns as its own. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char __data_load[], __data_start[], __data_end[];
extern char __tdata_load[], __tdata_start[], __tdata_end[];
extern char __tbss_start[], __tbss_end[];
extern char __bss_start__[], __bss_end__[];
extern char __tls_base[];
extern uint32_t __stack_top[];

extern void initialise_monitor_handles(void);
extern void __libc_init_array(void);
extern int main(void);

void reset_handler(void);

/* __libc_init_array calls these; without the C run-time's start files
   there is nothing for them to do. */
void _init(void) {}
void _fini(void) {}

/* The thread pointer of the one thread: compiled code asks for it to
   reach thread-local variables, and may rely on no register but r0
   changing. */
__attribute__((naked)) void *__aeabi_read_tp(void) {
  __asm volatile("ldr r0, =__tls_base\n\tbx lr");
}

/* A fault ends the run with a status the runner reports as a crash. */
static void fault_handler(void) { _exit(99); }

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))(uintptr_t) __stack_top,
    reset_handler,
    fault_handler, /* NMI */
    fault_handler, /* HardFault */
    fault_handler, /* MemManage */
    fault_handler, /* BusFault */
    fault_handler, /* UsageFault */
};

__attribute__((noreturn)) void reset_handler(void) {
  volatile uint32_t *cpacr = (volatile uint32_t *) 0xE000ED88;
  *cpacr |= 0xFu << 20; /* CP10 and CP11: full access */
  __asm volatile("dsb\n\tisb" ::: "memory");
  memcpy(__data_start, __data_load, (size_t) (__data_end - __data_start));
  memcpy(__tdata_start, __tdata_load, (size_t) (__tdata_end - __tdata_start));
  memset(__tbss_start, 0, (size_t) (__tbss_end - __tbss_start));
  memset(__bss_start__, 0, (size_t) (__bss_end__ - __bss_start__));
  initialise_monitor_handles();
  __libc_init_array();
  exit(main());
}
