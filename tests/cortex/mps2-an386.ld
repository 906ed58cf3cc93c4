/* QEMU's mps2-an386 (Cortex-M4F): code in the 4 MB at 0x00000000, data,
   heap and stack in the 4 MB at 0x20000000; the stack grows down from the
   top, the heap up from the end of .bss. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
ENTRY(reset_handler)
STACK_SIZE = 64K;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text*)
    KEEP(*(.init))
    KEEP(*(.fini))
    *(.rodata*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE

  .init_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(.fini_array))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > CODE

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > CODE
  __data_load = LOADADDR(.data);

  /* The one thread's thread-local variables; the thread pointer sits 8
     bytes before them (ARM's TLS variant 1). */
  .tdata : ALIGN(8)
  {
    __tdata_start = .;
    *(.tdata .tdata.*)
    . = ALIGN(4);
    __tdata_end = .;
  } > RAM AT > CODE
  __tdata_load = LOADADDR(.tdata);
  __tls_base = __tdata_start - 8;

  .tbss (NOLOAD) : ALIGN(4)
  {
    __tbss_start = .;
    *(.tbss .tbss.*)
    . = ALIGN(4);
    __tbss_end = .;
  } > RAM
  /* .tbss takes no room in the sections after it: .bss starts past it. */
  .bss ALIGN(__tbss_end, 8) (NOLOAD) :
  {
    __bss_start__ = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end__ = .;
  } > RAM

  /* newlib's sbrk starts the heap at `end`. */
  PROVIDE(end = .);
  PROVIDE(_end = .);
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  __stack_limit = __stack_top - STACK_SIZE;
  PROVIDE(__heap_limit = __stack_limit);
}
