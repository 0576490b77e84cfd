// The registry member of Equalize: its remap through the table (batches run the
// histogram, table and remap chain).
// @include table_remap.wgsli
// @include byte_params.wgsli
