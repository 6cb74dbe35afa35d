# Source of the boot code in boot_code.cpp (not built: the bytes are kept there).
# Rebuild: as --32 -o b.o boot_code.S && ld -m elf_i386 -Ttext 0 --oformat binary -o b.bin b.o
        .code16
        .text
        .globl _start
_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $0x7c00, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $0x7c00, %si
        movw    $0x0600, %di
        movw    $0x0100, %cx
        rep movsw
        ljmp    $0, $(0x0600 + relocated - _start)
relocated:
        movb    %dl, (0x0600 + drive - _start)
        movw    $(0x0600 + 446), %si
        movw    $4, %cx
find:
        cmpb    $0x80, (%si)
        je      found
        addw    $16, %si
        loop    find
        movw    $(0x0600 + msg_noactive - _start), %si
        jmp     fail
found:
        movw    %si, %bp
        testb   $0x80, %dl
        jz      oldbios
        movb    $0x41, %ah
        movw    $0x55aa, %bx
        int     $0x13
        jc      oldbios
        cmpw    $0xaa55, %bx
        jne     oldbios
        testb   $1, %cl
        jz      oldbios
        movl    8(%bp), %eax
        movl    %eax, (0x0600 + dap_lba - _start)
        movw    $(0x0600 + dap - _start), %si
        movb    $0x42, %ah
        movb    (0x0600 + drive - _start), %dl
        int     $0x13
        jc      readerr
        cmpw    $0xaa55, (0x7dfe)
        jne     badsig
        movw    %bp, %si
        movb    (0x0600 + drive - _start), %dl
        ljmp    $0, $0x7c00
oldbios:
        movw    $(0x0600 + msg_oldbios - _start), %si
        jmp     fail
readerr:
        movw    $(0x0600 + msg_readerr - _start), %si
        jmp     fail
badsig:
        movw    $(0x0600 + msg_badsig - _start), %si
fail:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0e, %ah
        movw    $7, %bx
        int     $0x10
        jmp     fail
halt:
        hlt
        jmp     halt
drive:  .byte   0
dap:    .byte   16, 0
        .word   1
        .word   0x7c00, 0
dap_lba: .long  0, 0
msg_oldbios:  .asciz "MBR on floppy or old BIOS\r\n"
msg_readerr:  .asciz "Read error\r\n"
msg_noactive: .asciz "No active partition\r\n"
msg_badsig:   .asciz "Invalid Signature\r\n"
