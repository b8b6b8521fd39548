-- SPDX-License-Identifier: MIT
-- Copyright 2026 the BREL developers: MIT licence (the full text is in
-- LICENSE at the top of the source tree, or /usr/share/doc/brel/copyright).
--
-- BREL dissector: one PDU per UDP datagram between the fixed ports 13487
-- (server) and 13488 (client) of the loopback interface.
--
-- Datagram layout, little-endian (the senders write their x86-64 host order):
--   0  u16 source_port   2  u16 dest_port
--   4  u32 seq_num       8  u32 ack_num
--   12 u8  syn   13 u8 ack   14 u8 fin
--   15 payload, to the end of the datagram (there is no length field)
--
-- Use: tshark -X lua_script:tools/wireshark/brel.lua -r run.pcapng
-- or copy this file into ~/.local/lib/wireshark/plugins/ for the GUI.

local HEADER_SIZE = 15
local UDP_PORTS = { 13487, 13488 }

local brel = Proto("brel", "BREL transport protocol")

local f = {
  srcport = ProtoField.uint16("brel.srcport", "Source Port", base.DEC),
  dstport = ProtoField.uint16("brel.dstport", "Destination Port", base.DEC),
  seq = ProtoField.uint32("brel.seq", "Sequence Number", base.DEC),
  ack_num = ProtoField.uint32("brel.ack_num", "Acknowledgment Number", base.DEC),
  syn = ProtoField.uint8("brel.syn", "SYN Flag", base.DEC),
  ack = ProtoField.uint8("brel.ack", "ACK Flag", base.DEC),
  fin = ProtoField.uint8("brel.fin", "FIN Flag", base.DEC),
  len = ProtoField.uint32("brel.len", "Payload Length", base.DEC),
  payload = ProtoField.bytes("brel.payload", "Payload"),
  text = ProtoField.string("brel.text", "Text"),
}
brel.fields = { f.srcport, f.dstport, f.seq, f.ack_num, f.syn, f.ack, f.fin,
                f.len, f.payload, f.text }

local ef_short = ProtoExpert.new("brel.short", "Datagram shorter than the 15-byte BREL header",
                                 expert.group.MALFORMED, expert.severity.ERROR)
brel.experts = { ef_short }

-- Offset of the first NUL of the payload, or its end: the programs send a
-- line with its terminating NUL, and the text is what a reader would print.
local function text_length(tvb, offset, length)
  for i = 0, length - 1 do
    if tvb(offset + i, 1):uint() == 0 then return i end
  end
  return length
end

-- The Info column in the words of the trace.
local function summary(syn, ack, fin, seq, ack_num, length)
  local s
  if syn == 1 and ack == 1 then
    s = "SYN-ACK"
  elseif syn == 1 then
    s = "SYN"
  elseif ack == 1 then
    s = "ACK " .. ack_num
  else
    s = string.format("DATA seq %d, len %d", seq, length)
  end
  if fin == 1 then s = s .. ", FIN" end
  return s
end

function brel.dissector(tvb, pinfo, tree)
  local size = tvb:reported_length_remaining()
  pinfo.cols.protocol = "BREL"
  local root = tree:add(brel, tvb())

  if size < HEADER_SIZE then
    root:add_proto_expert_info(ef_short,
      string.format("Datagram of %d bytes, shorter than the %d-byte BREL header",
                    size, HEADER_SIZE))
    pinfo.cols.info = string.format("Malformed: %d bytes, header needs %d", size, HEADER_SIZE)
    return size
  end

  local seq = tvb(4, 4):le_uint()
  local ack_num = tvb(8, 4):le_uint()
  local syn = tvb(12, 1):uint()
  local ack = tvb(13, 1):uint()
  local fin = tvb(14, 1):uint()
  local length = size - HEADER_SIZE

  root:add_le(f.srcport, tvb(0, 2))
  root:add_le(f.dstport, tvb(2, 2))
  root:add_le(f.seq, tvb(4, 4))
  root:add_le(f.ack_num, tvb(8, 4))
  root:add(f.syn, tvb(12, 1))
  root:add(f.ack, tvb(13, 1))
  root:add(f.fin, tvb(14, 1))
  root:add(f.len, length):set_generated()
  if length > 0 then
    root:add(f.payload, tvb(HEADER_SIZE, length))
    local text = text_length(tvb, HEADER_SIZE, length)
    if text > 0 then
      root:add(f.text, tvb(HEADER_SIZE, text))
    else
      root:add(f.text, tvb(HEADER_SIZE, 0), "")
    end
  end

  local info = summary(syn, ack, fin, seq, ack_num, length)
  root:append_text(", " .. info)
  pinfo.cols.info = info
  return size
end

local udp_port = DissectorTable.get("udp.port")
for _, port in ipairs(UDP_PORTS) do
  udp_port:add(port, brel)
end
