/* The call-frame programs of the companion's .eh_frame (CIEs and FDEs as GCC writes them for
 * i386: pointers absolute or PC-relative, 1 to 8 bytes), run up to a place of the code. */
#include "companion_frames.h"

#include "byte_reader.h"

enum {
    /* Pointer encodings: the format in the low bits, how it applies in the high ones. */
    pointer_omit = 0xFF,
    pointer_format = 0x0F,
    pointer_application = 0x70,
    pointer_pc_relative = 0x10,
    most_remembered_states = 8,
};

typedef enum rule_kind { rule_same, rule_offset, rule_undefined } rule_kind;

typedef struct frame_state {
    uint32_t cfa_register;
    int32_t cfa_offset;
    rule_kind kind[frame_register_count];
    int32_t offset[frame_register_count];
} frame_state;

/* What a CIE says for its FDEs. */
typedef struct cie {
    uint32_t code_align;
    int32_t data_align;
    uint32_t return_register;
    uint32_t fde_encoding;
    int augmented; /* 'z': FDEs carry augmentation data to step over */
    reader instructions;
} cie;

/* An encoded pointer at the reader; its place in the module's section is `address_of_field`. */
static uint32_t read_pointer(reader* r, uint32_t encoding, uint32_t address_of_field) {
    uint32_t value;
    switch (encoding & pointer_format) {
        case 0x00: /* absptr */
        case 0x03: /* udata4 */
        case 0x0B: /* sdata4 */
            value = read_u32(r);
            break;
        case 0x01:
            value = read_uleb(r);
            break;
        case 0x09:
            value = (uint32_t)read_sleb(r);
            break;
        case 0x02:
        case 0x0A:
            value = read_u16(r);
            if ((encoding & pointer_format) == 0x0A) value = (uint32_t)(int32_t)(int16_t)value;
            break;
        case 0x04:
        case 0x0C:
            value = read_u32(r);
            skip(r, 4);
            break;
        default:
            r->failed = 1;
            return 0;
    }
    switch (encoding & pointer_application) {
        case 0:
            return value;
        case pointer_pc_relative:
            return value + address_of_field;
        default:
            r->failed = 1;
            return 0;
    }
}

/* The section offset of the reader's place. */
static uint32_t place_of(const companion* c, const reader* r) {
    return c->frames_address + (uint32_t)(r->at - c->frames.begin);
}

static int read_cie(const companion* c, reader r, cie* out) {
    uint32_t version = read_u8(&r);
    size_t length = 0;
    const char* augmentation = read_string(&r, &length);
    if (augmentation == NULL || (version != 1 && version != 3)) return -1;
    out->code_align = read_uleb(&r);
    out->data_align = read_sleb(&r);
    out->return_register = version == 1 ? read_u8(&r) : read_uleb(&r);
    out->fde_encoding = 0;
    out->augmented = length > 0 && augmentation[0] == 'z';
    if (out->augmented) {
        uint32_t data_length = read_uleb(&r);
        reader data = r;
        skip(&r, data_length);
        for (size_t k = 1; k < length && !data.failed; ++k) {
            if (augmentation[k] == 'R') {
                out->fde_encoding = read_u8(&data);
            } else if (augmentation[k] == 'P') {
                uint32_t encoding = read_u8(&data);
                read_pointer(&data, encoding & 0x7F, place_of(c, &data));
            } else if (augmentation[k] == 'L') {
                read_u8(&data);
            } else if (augmentation[k] != 'S') {
                return -1;
            }
        }
        if (data.failed) return -1;
    } else if (length > 0) {
        return -1; /* an augmentation whose data cannot be stepped over */
    }
    out->instructions = r;
    return r.failed ? -1 : 0;
}

/* A factored offset, wrapping as the unsigned words it ends up added to. */
static int32_t scaled(uint32_t factored, int32_t align) {
    return (int32_t)(factored * (uint32_t)align);
}

static void set_rule(frame_state* s, uint32_t reg, rule_kind kind, int32_t offset) {
    if (reg >= frame_register_count) return;
    s->kind[reg] = kind;
    s->offset[reg] = offset;
}

/* Runs a call-frame program from `location` until it passes `target`; `initial` is the state
 * after the CIE's program, for DW_CFA_restore. 0, or -1 for what cannot be followed. */
static int run_program(const companion* c, reader r, const cie* info, uint32_t location,
                       uint32_t target, frame_state* s, const frame_state* initial) {
    frame_state remembered[most_remembered_states];
    unsigned depth = 0;
    while (r.at < r.end && !r.failed) {
        uint32_t op = read_u8(&r), low = op & 0x3F;
        uint32_t advance = 0;
        switch (op >> 6) {
            case 1:
                advance = low * info->code_align;
                break;
            case 2:
                set_rule(s, low, rule_offset, scaled(read_uleb(&r), info->data_align));
                continue;
            case 3:
                if (low < frame_register_count) {
                    s->kind[low] = initial->kind[low];
                    s->offset[low] = initial->offset[low];
                }
                continue;
            default:
                break;
        }
        if (op >> 6 == 0) {
            uint32_t reg;
            switch (op) {
                case 0x00: /* nop */
                    continue;
                case 0x01:
                    location = read_pointer(&r, info->fde_encoding, place_of(c, &r));
                    if (location > target) return 0;
                    continue;
                case 0x02:
                    advance = read_u8(&r) * info->code_align;
                    break;
                case 0x03:
                    advance = read_u16(&r) * info->code_align;
                    break;
                case 0x04:
                    advance = read_u32(&r) * info->code_align;
                    break;
                case 0x05:
                    reg = read_uleb(&r);
                    set_rule(s, reg, rule_offset, scaled(read_uleb(&r), info->data_align));
                    continue;
                case 0x06:
                    reg = read_uleb(&r);
                    if (reg < frame_register_count) {
                        s->kind[reg] = initial->kind[reg];
                        s->offset[reg] = initial->offset[reg];
                    }
                    continue;
                case 0x07:
                    set_rule(s, read_uleb(&r), rule_undefined, 0);
                    continue;
                case 0x08:
                    set_rule(s, read_uleb(&r), rule_same, 0);
                    continue;
                case 0x0A:
                    if (depth == most_remembered_states) return -1;
                    remembered[depth++] = *s;
                    continue;
                case 0x0B:
                    if (depth == 0) return -1;
                    *s = remembered[--depth];
                    continue;
                case 0x0C:
                    s->cfa_register = read_uleb(&r);
                    s->cfa_offset = (int32_t)read_uleb(&r);
                    continue;
                case 0x0D:
                    s->cfa_register = read_uleb(&r);
                    continue;
                case 0x0E:
                    s->cfa_offset = (int32_t)read_uleb(&r);
                    continue;
                case 0x11:
                    reg = read_uleb(&r);
                    set_rule(s, reg, rule_offset,
                             scaled((uint32_t)read_sleb(&r), info->data_align));
                    continue;
                case 0x12:
                    s->cfa_register = read_uleb(&r);
                    s->cfa_offset = scaled((uint32_t)read_sleb(&r), info->data_align);
                    continue;
                case 0x13:
                    s->cfa_offset = scaled((uint32_t)read_sleb(&r), info->data_align);
                    continue;
                case 0x10: /* a register's place as an expression: unknown from here on */
                case 0x16:
                    reg = read_uleb(&r);
                    skip(&r, read_uleb(&r));
                    set_rule(s, reg, rule_undefined, 0);
                    continue;
                case 0x2E: /* the size of the arguments pushed: nothing to unwind */
                    read_uleb(&r);
                    continue;
                default: /* the CFA as an expression, and the rest */
                    return -1;
            }
        }
        location += advance;
        if (location > target) return 0;
    }
    return r.failed ? -1 : 0;
}

/* The FDE whose code holds `target`, with its CIE: 0, or -1 when none does. */
static int find_fde(const companion* c, uint32_t target, cie* info, reader* program,
                    uint32_t* start) {
    if (c->frames.begin == NULL) return -1; /* no frame table */
    reader all = {c->frames.begin, c->frames.begin + c->frames.size, 0};
    while (all.at < all.end && !all.failed) {
        uint32_t length = read_u32(&all);
        if (length == 0 || all.failed || length > (size_t)(all.end - all.at)) return -1;
        reader body = {all.at, all.at + length, 0};
        all.at = body.end;
        const uint8_t* id_place = body.at;
        uint32_t id = read_u32(&body);
        if (id == 0) continue; /* a CIE */
        if (id > (size_t)(id_place - c->frames.begin)) return -1;
        const uint8_t* cie_entry = id_place - id;
        reader cie_reader = {cie_entry, c->frames.begin + c->frames.size, 0};
        uint32_t cie_length = read_u32(&cie_reader);
        if (cie_reader.failed || cie_length > (size_t)(cie_reader.end - cie_reader.at) ||
            read_u32(&cie_reader) != 0)
            continue;
        cie_reader.end = cie_entry + 4 + cie_length;
        if (read_cie(c, cie_reader, info) != 0) continue;
        uint32_t begin = read_pointer(&body, info->fde_encoding, place_of(c, &body));
        uint32_t range = read_pointer(&body, info->fde_encoding & pointer_format, 0);
        if (body.failed || target < begin || target - begin >= range) continue;
        if (info->augmented) skip(&body, read_uleb(&body));
        if (body.failed) return -1;
        *program = body;
        *start = begin;
        return 0;
    }
    return -1;
}

int companion_unwind(const companion* c, uint32_t base, frame_registers* regs, int faulting,
                     read_process_word read_word) {
    uint32_t eip = regs->r[frame_eip];
    if (eip < base) return -1;
    /* A return address names the instruction after the call, which may begin the next FDE. */
    uint32_t target = eip - base - (faulting ? 0 : 1);
    cie info;
    reader program;
    uint32_t start = 0;
    if (find_fde(c, target, &info, &program, &start) != 0) return -1;
    frame_state s = {.cfa_register = frame_esp, .cfa_offset = 0};
    for (int k = 0; k < frame_register_count; ++k) s.kind[k] = rule_same;
    if (run_program(c, info.instructions, &info, start, UINT32_MAX, &s, &s) != 0) return -1;
    const frame_state initial = s;
    if (run_program(c, program, &info, start, target, &s, &initial) != 0) return -1;
    if (s.cfa_register >= frame_register_count || info.return_register >= frame_register_count ||
        s.kind[info.return_register] != rule_offset)
        return -1;
    uint32_t cfa = regs->r[s.cfa_register] + (uint32_t)s.cfa_offset;
    frame_registers caller = *regs;
    for (int k = 0; k < frame_register_count; ++k) {
        if (s.kind[k] == rule_offset && !read_word(cfa + (uint32_t)s.offset[k], &caller.r[k]))
            return -1;
    }
    caller.r[frame_eip] = caller.r[info.return_register];
    caller.r[frame_esp] = cfa;
    *regs = caller;
    return 0;
}
