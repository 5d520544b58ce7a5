#include "filter_translate.h"

#include <cstddef>

#include <linux/filter.h>

// The classic machine in registers the calls leave alone: A and X, the
// frame's head and its dynptr. M[] and one word for loads through the
// dynptr live on the stack.
#define R_A BPF_REG_8
#define R_X BPF_REG_9
#define R_HEAD BPF_REG_7
#define R_BODY BPF_REG_6
#define SCRATCH_WORDS 16
#define STACK_LOAD (-8)
#define STACK_M (-8 - 4 * SCRATCH_WORDS)

namespace {

// A jump whose offset is known once every instruction is placed.
struct fixup {
	size_t at;    // the jump's index
	size_t label; // what it jumps to
};

struct emitter {
	std::vector<struct bpf_insn> out;
	std::vector<fixup> fixups;
	std::vector<long> labels; // the index each label stands for, -1 until placed
	size_t reject;            // ends with 0: no match

	size_t label()
	{
		labels.push_back(-1);
		return labels.size() - 1;
	}
	void place(size_t l) { labels[l] = (long)out.size(); }
	void emit(__u8 code, __u8 dst, __u8 src, __s16 off, __s32 imm)
	{
		struct bpf_insn in = {};

		in.code = code;
		in.dst_reg = dst;
		in.src_reg = src;
		in.off = off;
		in.imm = imm;
		out.push_back(in);
	}
	// A jump to label l; code is the whole opcode.
	void jump(__u8 code, __u8 dst, __u8 src, __s32 imm, size_t l)
	{
		fixups.push_back({out.size(), l});
		emit(code, dst, src, 0, imm);
	}
	void mov32_imm(__u8 dst, __u32 k) { emit(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, (__s32)k); }
	void mov64_reg(__u8 dst, __u8 src) { emit(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
	void load_head_field(__u8 dst, size_t offset)
	{
		emit(BPF_LDX | BPF_MEM | BPF_W, dst, R_HEAD, (__s16)offset, 0);
	}
	void exit_with(__u32 k)
	{
		mov32_imm(BPF_REG_0, k);
		emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	}
};

__u8 size_code(unsigned int bytes)
{
	return bytes == 4 ? BPF_W : bytes == 2 ? BPF_H : BPF_B;
}

// dst = the size bytes of the frame at the offset in R1 (zero-extended),
// in host order; a frame too short rejects.
void emit_load(emitter &e, __u8 dst, unsigned int size)
{
	size_t slow = e.label(), done = e.label();

	// In head->bytes: offset + size <= head_len.
	e.load_head_field(BPF_REG_2, offsetof(struct frame_head, head_len));
	e.mov64_reg(BPF_REG_3, BPF_REG_1);
	e.emit(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_3, 0, 0, (__s32)size);
	e.jump(BPF_JMP | BPF_JGT | BPF_X, BPF_REG_3, BPF_REG_2, 0, slow);
	e.load_head_field(BPF_REG_2, offsetof(struct frame_head, base));
	e.emit(BPF_ALU64 | BPF_ADD | BPF_X, BPF_REG_2, BPF_REG_1, 0, 0);
	// Never taken; the bound lets the verifier see the read is in head.
	e.jump(BPF_JMP | BPF_JGT | BPF_K, BPF_REG_2, 0, FILTER_HEAD_BYTES - size, e.reject);
	e.emit(BPF_ALU64 | BPF_ADD | BPF_X, BPF_REG_2, R_HEAD, 0, 0);
	e.emit(BPF_LDX | BPF_MEM | size_code(size), dst, BPF_REG_2, 0, 0);
	e.jump(BPF_JMP | BPF_JA, 0, 0, 0, done);

	// Beyond it: within the frame, after the link-layer bytes that are
	// not in the dynptr (a load that starts among those lies wholly in
	// head whenever the frame holds it).
	e.place(slow);
	e.load_head_field(BPF_REG_2, offsetof(struct frame_head, wire_len));
	e.jump(BPF_JMP | BPF_JGT | BPF_X, BPF_REG_3, BPF_REG_2, 0, e.reject);
	e.load_head_field(BPF_REG_3, offsetof(struct frame_head, mac_len));
	e.jump(BPF_JMP | BPF_JLT | BPF_X, BPF_REG_1, BPF_REG_3, 0, e.reject);
	e.mov64_reg(BPF_REG_4, BPF_REG_1);
	e.emit(BPF_ALU64 | BPF_SUB | BPF_X, BPF_REG_4, BPF_REG_3, 0, 0);
	e.mov64_reg(BPF_REG_1, BPF_REG_10);
	e.emit(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_1, 0, 0, STACK_LOAD);
	e.mov32_imm(BPF_REG_2, size);
	e.mov64_reg(BPF_REG_3, R_BODY);
	e.mov32_imm(BPF_REG_5, 0);
	e.emit(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_dynptr_read);
	e.jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, 0, 0, e.reject);
	e.emit(BPF_LDX | BPF_MEM | size_code(size), dst, BPF_REG_10, STACK_LOAD, 0);

	e.place(done);
	if (size > 1)
		e.emit(BPF_ALU | BPF_END | BPF_TO_BE, dst, 0, 0, (__s32)size * 8);
}

// R1 = the offset of a load: k, or X + k without wrapping (a sum past 2^32
// is past every frame).
void emit_offset(emitter &e, __u16 mode, __u32 k)
{
	e.mov32_imm(BPF_REG_1, k);
	if (mode == BPF_IND)
		e.emit(BPF_ALU64 | BPF_ADD | BPF_X, BPF_REG_1, R_X, 0, 0);
}

// A = one of the values the kernel's filters read beside the frame, those
// the probes hand over: libpcap asks for the VLAN tag the buffer carries.
bool emit_ancillary(emitter &e, __u32 what, std::string &err)
{
	switch (what) {
	case SKF_AD_VLAN_TAG_PRESENT:
		e.load_head_field(R_A, offsetof(struct frame_head, vlan_present));
		return true;
	case SKF_AD_VLAN_TAG:
		e.load_head_field(R_A, offsetof(struct frame_head, vlan_tci));
		return true;
	case SKF_AD_VLAN_TPID:
		e.load_head_field(R_A, offsetof(struct frame_head, vlan_tpid));
		return true;
	default:
		err = "a load of the kernel's packet data the probes do not have";
		return false;
	}
}

__s16 scratch(__u32 k)
{
	return (__s16)(STACK_M + 4 * (int)k);
}

bool emit_alu(emitter &e, const cbpf_insn &in, std::string &err)
{
	__u8 op = BPF_OP(in.code);
	bool by_x = BPF_SRC(in.code) == BPF_X;

	switch (op) {
	case BPF_NEG:
		e.emit(BPF_ALU | BPF_NEG, R_A, 0, 0, 0);
		return true;
	case BPF_DIV:
	case BPF_MOD:
		// Dividing by zero ends the filter with no match.
		if (by_x)
			e.jump(BPF_JMP32 | BPF_JEQ | BPF_K, R_X, 0, 0, e.reject);
		else if (in.k == 0) {
			e.jump(BPF_JMP | BPF_JA, 0, 0, 0, e.reject);
			return true;
		}
		break;
	case BPF_LSH:
	case BPF_RSH:
		// A shift by 32 or more leaves 0, as libpcap's own filter has it.
		if (!by_x && in.k >= 32) {
			e.mov32_imm(R_A, 0);
			return true;
		}
		if (by_x) {
			size_t shift = e.label(), done = e.label();

			e.jump(BPF_JMP32 | BPF_JLT | BPF_K, R_X, 0, 32, shift);
			e.mov32_imm(R_A, 0);
			e.jump(BPF_JMP | BPF_JA, 0, 0, 0, done);
			e.place(shift);
			e.emit(BPF_ALU | op | BPF_X, R_A, R_X, 0, 0);
			e.place(done);
			return true;
		}
		break;
	case BPF_ADD:
	case BPF_SUB:
	case BPF_MUL:
	case BPF_OR:
	case BPF_AND:
	case BPF_XOR:
		break;
	default:
		err = "unknown arithmetic operation";
		return false;
	}
	if (by_x)
		e.emit(BPF_ALU | op | BPF_X, R_A, R_X, 0, 0);
	else
		e.emit(BPF_ALU | op | BPF_K, R_A, 0, 0, (__s32)in.k);
	return true;
}

// The opposite comparison, where the instruction set has one.
bool inverse(__u8 op, __u8 *inv)
{
	switch (op) {
	case BPF_JEQ:
		*inv = BPF_JNE;
		return true;
	case BPF_JGT:
		*inv = BPF_JLE;
		return true;
	case BPF_JGE:
		*inv = BPF_JLT;
		return true;
	default:
		return false;
	}
}

bool emit_jump(emitter &e, const cbpf_insn &in, size_t next, size_t jt, size_t jf,
	       std::string &err)
{
	__u8 op = BPF_OP(in.code), inv;
	__u8 src = BPF_SRC(in.code) == BPF_X ? (__u8)BPF_X : (__u8)BPF_K;
	__u8 sreg = src == BPF_X ? R_X : 0;
	__s32 imm = src == BPF_X ? 0 : (__s32)in.k;

	if (op == BPF_JA) {
		e.jump(BPF_JMP | BPF_JA, 0, 0, 0, jt);
		return true;
	}
	if (op != BPF_JEQ && op != BPF_JGT && op != BPF_JGE && op != BPF_JSET) {
		err = "unknown jump";
		return false;
	}
	// A and k compare as 32-bit unsigned numbers.
	if (jt == next && jf != next && inverse(op, &inv)) {
		e.jump(BPF_JMP32 | inv | src, R_A, sreg, imm, jf);
		return true;
	}
	e.jump(BPF_JMP32 | op | src, R_A, sreg, imm, jt);
	if (jf != next)
		e.jump(BPF_JMP | BPF_JA, 0, 0, 0, jf);
	return true;
}

bool emit_program(emitter &e, const std::vector<cbpf_insn> &prog, std::string &err)
{
	std::vector<size_t> at(prog.size() + 1);

	// A classic program ends with a return; the verifier takes no
	// instruction that nothing reaches, so none is added after it.
	if (prog.empty() || BPF_CLASS(prog.back().code) != BPF_RET) {
		err = "a program that does not end with a return";
		return false;
	}

	for (size_t &l : at)
		l = e.label();
	for (size_t i = 0; i < prog.size(); i++) {
		const cbpf_insn &in = prog[i];
		__u8 cls = BPF_CLASS(in.code);
		__u16 mode = BPF_MODE(in.code);

		e.place(at[i]);
		switch (cls) {
		case BPF_LD:
		case BPF_LDX: {
			__u8 dst = cls == BPF_LD ? R_A : R_X;

			if (mode == BPF_IMM) {
				e.mov32_imm(dst, in.k);
			} else if (mode == BPF_MEM && in.k < SCRATCH_WORDS) {
				e.emit(BPF_LDX | BPF_MEM | BPF_W, dst, BPF_REG_10, scratch(in.k), 0);
			} else if (mode == BPF_LEN) {
				e.load_head_field(dst, offsetof(struct frame_head, wire_len));
			} else if (cls == BPF_LDX && mode == BPF_MSH) {
				// X = 4 * (the low nibble of the byte at k)
				emit_offset(e, BPF_ABS, in.k);
				emit_load(e, R_X, 1);
				e.emit(BPF_ALU | BPF_AND | BPF_K, R_X, 0, 0, 0xf);
				e.emit(BPF_ALU | BPF_LSH | BPF_K, R_X, 0, 0, 2);
			} else if (cls == BPF_LD && mode == BPF_ABS && in.k >= (__u32)SKF_AD_OFF) {
				// What the kernel knows of the buffer beside its
				// bytes, whatever the load's size.
				if (!emit_ancillary(e, in.k - (__u32)SKF_AD_OFF, err))
					return false;
			} else if (cls == BPF_LD && (mode == BPF_ABS || mode == BPF_IND)) {
				__u16 size = BPF_SIZE(in.code);

				if (size != BPF_W && size != BPF_H && size != BPF_B) {
					err = "unknown load size";
					return false;
				}
				emit_offset(e, mode, in.k);
				emit_load(e, R_A, size == BPF_W ? 4 : size == BPF_H ? 2 : 1);
			} else {
				err = "unknown load";
				return false;
			}
			break;
		}
		case BPF_ST:
		case BPF_STX:
			if (in.k >= SCRATCH_WORDS) {
				err = "scratch word out of range";
				return false;
			}
			e.emit(BPF_STX | BPF_MEM | BPF_W, BPF_REG_10, cls == BPF_ST ? R_A : R_X,
			       scratch(in.k), 0);
			break;
		case BPF_ALU:
			if (!emit_alu(e, in, err))
				return false;
			break;
		case BPF_JMP: {
			size_t next = i + 1;
			size_t jt = BPF_OP(in.code) == BPF_JA ? next + in.k : next + in.jt;
			size_t jf = next + in.jf;

			// libpcap's interpreter lets a jump wrap around to an
			// earlier instruction (protochain's loop); the kernel
			// runs no loop it cannot bound.
			if (BPF_OP(in.code) == BPF_JA && (__s32)in.k < 0) {
				err = "protochain's loop cannot run in the kernel";
				return false;
			}
			if (jt >= prog.size() || jf >= prog.size()) {
				err = "jump past the end";
				return false;
			}
			if (!emit_jump(e, in, at[next], at[jt], at[jf], err))
				return false;
			break;
		}
		case BPF_RET:
			if (BPF_RVAL(in.code) == BPF_K) {
				e.exit_with(in.k);
			} else {
				e.mov64_reg(BPF_REG_0, BPF_RVAL(in.code) == BPF_A ? R_A : R_X);
				e.emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
			}
			break;
		case BPF_MISC:
			if (BPF_MISCOP(in.code) == BPF_TAX)
				e.emit(BPF_ALU | BPF_MOV | BPF_X, R_X, R_A, 0, 0);
			else if (BPF_MISCOP(in.code) == BPF_TXA)
				e.emit(BPF_ALU | BPF_MOV | BPF_X, R_A, R_X, 0, 0);
			else {
				err = "unknown miscellaneous operation";
				return false;
			}
			break;
		default:
			err = "unknown instruction class";
			return false;
		}
	}
	e.place(at[prog.size()]);
	return true;
}

} // namespace

bool filter_translate(const compiled_filter &f, std::vector<struct bpf_insn> &out,
		      std::string &err)
{
	emitter e;
	size_t start[FILTER_LINKS];

	e.reject = e.label();
	e.mov64_reg(R_HEAD, BPF_REG_1);
	e.mov64_reg(R_BODY, BPF_REG_2);
	e.jump(BPF_JMP | BPF_JEQ | BPF_K, R_HEAD, 0, 0, e.reject);
	// Classic BPF starts with A, X and the scratch words at 0.
	e.mov32_imm(R_A, 0);
	e.mov32_imm(R_X, 0);
	for (int i = 0; i < SCRATCH_WORDS; i += 2)
		e.emit(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, scratch(i), 0);
	e.load_head_field(BPF_REG_1, offsetof(struct frame_head, link));
	for (unsigned int l = 0; l < FILTER_LINKS; l++) {
		start[l] = e.label();
		if (f.have[l])
			e.jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_1, 0, (__s32)l, start[l]);
	}
	e.jump(BPF_JMP | BPF_JA, 0, 0, 0, e.reject);
	for (unsigned int l = 0; l < FILTER_LINKS; l++) {
		if (!f.have[l])
			continue;
		e.place(start[l]);
		if (!emit_program(e, f.prog[l], err))
			return false;
	}
	e.place(e.reject);
	e.exit_with(0);

	for (const fixup &fx : e.fixups) {
		long off = e.labels[fx.label] - (long)fx.at - 1;

		if (e.labels[fx.label] < 0 || off < -32768 || off > 32767) {
			err = "expression too long";
			return false;
		}
		e.out[fx.at].off = (__s16)off;
	}
	out = e.out;
	return true;
}
