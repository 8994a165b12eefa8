#!/usr/bin/python3
"""A Modbus TCP server with fixed contents, run as its own process so tests can stop and restart it.

    modbusserver.py PORT CONTENTS_JSON

CONTENTS_JSON maps "hr", "ir", "co" and "di" to objects of zero-based address → value; "unit" is the
unit ID served (default 1); "sparse": true leaves unlisted addresses out, so reads across them fail with
exception 2. PORT 0 picks a free port. Prints "PORT <n>" once listening.
"""

import asyncio
import json
import logging
import sys
import types

# pymodbus' server module imports pyserial and pyserial-asyncio even for TCP; where they are missing,
# empty stand-ins do, since nothing serial runs here.
for _name in ("serial", "serial_asyncio"):
    try:
        __import__(_name)
    except ImportError:
        sys.modules[_name] = types.SimpleNamespace(create_serial_connection=None)

from pymodbus.datastore import (  # noqa: E402
    ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock)
from pymodbus.server.async_io import ModbusTcpServer  # noqa: E402

SIZE = 1000


def block(values, sparse):
    cells = {int(address): int(value) for address, value in values.items()}
    if sparse:
        return ModbusSparseDataBlock(cells)
    data = [0] * max([SIZE] + [address + 1 for address in cells])
    for address, value in cells.items():
        data[address] = value
    return ModbusSequentialDataBlock(0, data)


async def serve(port, contents):
    sparse = contents.get("sparse", False)
    slave = ModbusSlaveContext(zero_mode=True, **{table: block(contents.get(table, {}), sparse)
                                                  for table in ("hr", "ir", "co", "di")})
    context = ModbusServerContext(slaves={contents.get("unit", 1): slave}, single=False)
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("PORT", server.server.sockets[0].getsockname()[1], flush=True)
    await task


def main():
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(serve(int(sys.argv[1]), json.loads(sys.argv[2])))


if __name__ == "__main__":
    main()
