"""Prints the first sheet of an .xlsx file as JSON, read with openpyxl.

The file is opened as a stream so that openpyxl does not judge it by its
extension: workbooks saved under any name are read alike.
"""
import json
import sys

import openpyxl

with open(sys.argv[1], "rb") as stream:
    book = openpyxl.load_workbook(stream)
sheet = book.worksheets[0]
cells = {}
for row in sheet.iter_rows():
    for cell in row:
        border = cell.border
        cells[cell.coordinate] = {
            "value": cell.value,
            "type": cell.data_type,
            "align": cell.alignment.horizontal,
            "borders": [border.left.style, border.right.style,
                        border.top.style, border.bottom.style],
        }
widths = {letter: dim.width for letter, dim in sheet.column_dimensions.items()
          if dim.customWidth}
json.dump({"sheets": book.sheetnames, "cells": cells, "widths": widths,
           "maxRow": sheet.max_row, "maxColumn": sheet.max_column},
          sys.stdout, ensure_ascii=False)
