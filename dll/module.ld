/* Layout of velreg.dll. The module links no C runtime and imports nothing,
   so the image holds code, constant and writable data, the resources and
   the base relocations, and no export, import, exception or thread-local
   directory. Anything that would need one fails the link here instead of
   producing a DLL that pulls in a runtime behind the module's back. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata) *(.rodata.*)
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(SORT(.data$*)) *(.data.*)
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss) *(SORT(.bss$*)) *(.bss.*) *(COMMON)
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc)) KEEP (*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }

  /* libgcc's CPU feature probe (behind __builtin_cpu_supports) registers
     a constructor too; nothing would run it, and it is not needed: the
     module calls __builtin_cpu_init itself before its first feature test. */
  /DISCARD/ : { *libgcc.a:cpuinfo.o(.ctors .ctors.*) }

  /* Collected only to be checked empty: constructors and destructors
     nobody would run, thread-local data, and import thunks. */
  .velreg_no_init : { *(.ctors) *(.ctors.*) *(.ctor) *(.dtors) *(.dtors.*) *(.dtor)
                      *(.CRT$*) *(.tls) *(.tls$*) }
  .velreg_no_imports : { *(.idata) *(.idata$*) }
  ASSERT(SIZEOF(.velreg_no_init) == 0,
         "velreg.dll: constructors or thread-local data need a runtime it lacks")
  ASSERT(SIZEOF(.velreg_no_imports) == 0,
         "velreg.dll: the module must import nothing")

  /* The linker's own (empty) export directory, unwind tables that nothing
     reads without exceptions, and compiler notes. */
  /DISCARD/ :
  {
    *(.edata) *(.eh_frame*) *(.pdata*) *(.xdata*) *(.drectve) *(.note.GNU-stack)
    *(.gnu.lto_*) *(.debug$*)
  }
}
