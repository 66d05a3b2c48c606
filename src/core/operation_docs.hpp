// What help() shows: the module, the class, convert_format and one entry per operation of
// QV_OPERATIONS (core/passes.hpp), under the operation's name and in the list's order. The module
// binds each operation with its entry here, so an operation without one does not compile. A pass's
// entry says what it rewrites; its pipeline step is added from the pipeline table, and the
// constructor and optimize_network get the table's switches and steps the same way.
#pragma once

namespace qv::doc {

// What help() shows for the module itself. It names convert_format as the one function offered
// beside the optimizer class.
inline constexpr const char module_doc[] = R"(Graph optimizer of the quorvane_vqz model conversion toolkit.

QuorvaneOptimizer imports one model into a networkx.DiGraph of named operation nodes with NumPy
constants, and its optimize() rewrites that graph for the target kernels in a fixed pipeline of
passes: batch normalizations and constant multiplies and adds folded into weights and biases,
activations fused into the node that produces them, operations replaced by ones the target
supports, constants laid out for the target processor, and quantization parameters and the
datatypes of the model's inputs, outputs and activations brought into the requested form.

convert_format reorders a shape list from one layout string to another.)";

// The state listed here matches what construct stores: labels and relabeled_names start as empty
// dicts, optimized as False, and in_format as the fixed "nhwc"; pj_nx_graph, orig_inputs and
// orig_outputs are the three values of the importer's run().
inline constexpr const char class_doc[] = R"(Optimizer of one model: construction imports it, optimize() rewrites it.

    opt = QuorvaneOptimizer("model.vqz", input_type="uint8")
    opt.optimize()

The constructor (see __init__ for its options) chooses an import route for the model argument and
keeps the graph that the importer yields; optimize() then runs the pipeline of passes once (see
optimize_network for its steps). Every pass is also a method of its own that takes no argument
and returns None; a subclass may replace any of them, and the pipeline calls the replacement.

State a caller reads after optimize():
  pj_nx_graph      the optimized networkx.DiGraph. Each node's attribute dict is its record: "op"
                   and the keys that name its producers ("input", "x", "y", "filter", "bias",
                   "A", "B", "values", ...), its "output_shape", and "datatype", "quant_scale",
                   "zero_point" and "quant_axis" where it is quantized.
  tensor_dict      dict of node name -> NumPy array: the value of every constant. The arrays of
                   constants that a pass removed stay in it.
  orig_inputs      list of the model's input node names, in the importer's order.
  orig_outputs     list of the model's output node names; where a pass puts another node in an
                   output's place, that node's name replaces the entry.
  relabeled_names  dict of node name -> the name of the node that took over its consumers, for
                   the folds of relu6_optimization, conv_add_bias_optimization,
                   conv_batchnorm_folding_optimization and the two activation folds, and for a
                   batch normalization that batchnorm_removal_optimization turns into a multiply
                   (-> its new add). Other passes that move consumers leave no entry.
  labels           an empty dict, kept for callers.
  optimized        True once optimize() has run to its end.
and the options as the constructor stored them: those that optimize() reads when it runs
(skip_optimizations, panel_shuffle, input_type, output_type, quant_tensor, quant_channel,
force_quant_tensor, activation_datatype, transpose_conv_filter_datatype), those of the import
(default_shape, quantize, onnx_input_format, and importer, the importer object), and in_format,
always "nhwc".)";

// Traced through convert_format for the second example: in "nchw" n is at 0 and c at 1; in "nhwc"
// n is at 0 and c at 3. n=1 and c=3 are taken out, leaving [224, 224]. out[0]=1 and out[3]=3, and
// the 224s fill positions 1 and 2 in order, giving [1, 224, 224, 3]. The positions come from
// str.find, which is why only the first "n" and "c" count.
inline constexpr const char convert_format[] = R"(Reorders a shape list from the layout in_format to the layout out_format.

The entries at the positions of "n" (batch) and "c" (channel) in in_format move to the positions of
those letters in out_format; every other entry keeps its order. Layouts are compared in lower case,
and only their first "n" and "c" count. Returns a new list of as many entries as convert_list:

    convert_format([1, 224, 224, 3]) == [1, 3, 224, 224]
    convert_format([1, 3, 224, 224], "nchw", "nhwc") == [1, 224, 224, 3])";

// The constructor; the module adds the skip keys and option switches of the pipeline table.
inline constexpr const char init[] = R"(Imports the model; nothing is optimized until optimize().

The model argument goes through clean_filename and get_importer; the chosen importer's run()
gives the graph (pj_nx_graph) and its input and output names (orig_inputs, orig_outputs), and
populate_tensors moves every node's "np_tensor" array into tensor_dict. ValueError when no
import route takes the model. Every parameter may be given by position, in this order, or by
name.

filename
    The model (required): a str, the path to a ".vqz", ".h5" or ".hdf5" (Keras), ".pb" (frozen
    graph), ".tflite", ".onnx" or ".pth" file, to a SavedModel, NNEF, MMdnn, MXNet or Caffe model,
    or to a tar archive holding a SavedModel, or a TensorFlow Hub address; a TensorFlow GraphDef;
    or bytes holding a TensorFlow Lite flatbuffer. A model that is not a str needs TensorFlow
    installed, and a path object is none of these: pass str(path) for a pathlib.Path.
nnef_format
    Layout handed to the NNEF importer. Default "nhwc".
skip_optimizations
    Container of skip keys: a pipeline step whose key it holds does not run (keys below).
    Default None, meaning a new list ["conv_mul4"]. A list of your own replaces the default
    whole, so [] also runs conv_padding_slice_optimization. optimize() reads it afresh at each
    step.
panel_shuffle
    Target processor of panel_shuffle_optimization: "armv7", "armv8" or "avx2" (any other true
    value lays filters out in panels of 4). Default None: filters keep their layout.
default_shape
    The model's input shape, a list of integers, for the import routes and the representative
    dataset; the Keras route lengthens it and writes the model's known dimensions into it, in
    place. Default None, meaning a new list [1, 224, 224, 3].
user_ops
    Custom operations handed to the NNEF, TensorFlow and MMdnn importers. Default: an empty
    list shared by every construction that omits it.
quantize
    Post-training quantization on the TensorFlow routes (Keras, SavedModel and Hub, frozen
    graphs), fed by the representative dataset. Default False.
input_type
    Datatype of the model inputs: "float32", "int8", "uint8", or "none" to leave them as they
    are; adjust_input_type gives them this type. The SavedModel and Hub conversion receives it
    too, as do the Keras and frozen-graph conversions when quantizing. Default "none".
output_type
    Datatype of the model outputs, the same values; adjust_output_type gives them this type,
    and the conversions receive it as they receive input_type. Default "none".
samples
    Samples of the representative dataset, used when quantize is true. Default None.
num_samples
    Number of representative samples. Default 10.
model_input_type
    Element type of the model input, for the representative dataset, the ONNX importer and the
    SavedModel and Hub conversions. Default numpy.float32.
subgraph_names
    Names handed to the TensorFlow Lite, ONNX and TensorFlow importers; a frozen graph to be
    quantized takes its first two entries as the lists of input and output names. Default: an
    empty list shared by every construction that omits it.
quant_tensor
    True: to_tensor_quant requantizes per-channel int8 convolution filters to per-tensor.
    Default False.
quant_channel
    True: to_channel_quant requantizes per-tensor int8 convolution filters to per-channel.
    Default False.
force_quant_tensor
    True: to_tensor_quant takes grouped and depthwise convolutions too, takes the common scale
    from the channels whose zero point is 0 only, and sets to 0 the weights of channels with a
    non-zero zero point where two or more have one. Default False.
quant_norm
    Normalisation handed to the representative dataset: "unsigned" or "signed". Default
    "unsigned".
activation_datatype
    "uint8": force_activations_to_uint8 switches the int8 outputs of nodes with a fused
    activation to uint8. Any other value leaves them. Default "none".
transpose_conv_filter_datatype
    "uint8": adjust_transpose_conv_filter_datatype switches int8 transpose-convolution filters
    to uint8. Any other value but "none" leaves them and prints a line saying so. Default "none".
onnx_input_format
    Input layout handed to the ONNX importer. Default "none".)";

// The import routes.
inline constexpr const char clean_filename[] = R"(Unpacks a tar archive that holds a SavedModel; returns the model argument to use.

Anything but a str naming an existing regular file that is a tar archive is returned unchanged.
An archive is unpacked into a directory named like it without its ".tar.gz", ".tar.bz2",
".tar.xz", ".tgz" or ".tar" suffix, once every member has been checked: only regular files and
directories that land inside that directory are accepted, else ValueError before anything is
written. Prints where it unpacks to. Returns the directory that holds "saved_model.pb": the
unpacked directory itself, or the fixed place below it (for net.tar.gz, net/net/saved_model);
ValueError when neither holds it. The constructor calls it first.)";

// construct passes the cleaned filename, nnef_format, user_ops, subgraph_names, quantize, samples,
// num_samples, model_input_type and quant_norm, then reads importer back. It had stored None there
// first, so a route that sets nothing ends in the "Incorrect model format" ValueError.
inline constexpr const char get_importer[] = R"(Chooses the import route for the model and sets self.importer.

The first test that holds decides: a model that is not a str goes to import_binary_model; ".h5"
and ".hdf5" to import_keras_model; a SavedModel directory or a TensorFlow Hub address to
import_saved_model; ".vqz" to the VQZ importer; ".pb" to import_tf_1_x_model; ".tflite" and
".onnx" to their importers; ".pth" to import_pytorch_model; then an NNEF, MMdnn, MXNet or Caffe
model as the toolkit's probes recognise it. When none holds, importer stays None, which the
constructor reports as ValueError. The constructor calls it with its own arguments.)";

// Before this route is reached, construct has let through only an exact GraphDef or exact bytes
// among values that are not a str. Anything else is refused with a ValueError naming its type,
// before any importer is chosen.
inline constexpr const char import_binary_model[] = R"(Import route of a model held in memory.

A TensorFlow GraphDef goes to the TensorFlow importer, bytes to the TensorFlow Lite importer as a
flatbuffer. Needs TensorFlow.)";

// construct stores the caller's default_shape object itself, so the in-place write described here
// changes the caller's own list. When the argument is omitted, it is the fresh [1, 224, 224, 3]
// made for that construction.
inline constexpr const char import_keras_model[] = R"(Import route of a Keras model (".h5", ".hdf5").

The TensorFlow Lite converter turns the model into a flatbuffer (quantized from the
representative dataset when quantize is true) for the TensorFlow Lite importer, and the model's
known input dimensions are written into default_shape. Needs TensorFlow and TensorFlow Hub.)";

inline constexpr const char import_saved_model[] = R"(Import route of a TensorFlow SavedModel directory or TensorFlow Hub model.

The toolkit's utility module converts the model, quantized from the representative dataset when
quantize is true, for the TensorFlow Lite importer; a SavedModel that its conversion cannot take
as one function is converted as a Hub model.)";

// The quantize flag and the subgraph_names read here are the constructor arguments that construct
// forwards unchanged to get_importer.
inline constexpr const char import_tf_1_x_model[] = R"(Import route of a TensorFlow 1.x frozen graph (".pb").

Unquantized, the file is parsed into a GraphDef for the TensorFlow importer. With quantize true
the TensorFlow Lite converter converts it for the input and output names in subgraph_names[0]
and subgraph_names[1] (ValueError without them), quantized from the representative dataset.
Needs TensorFlow.)";

inline constexpr const char import_pytorch_model[] = R"(Import route of a PyTorch model (".pth"), converted through MMdnn.

Needs PyTorch 0.4.0 (ImportError without PyTorch, AssertionError for another version).)";

inline constexpr const char import_mmdnn_model[] = R"(Import route of a model in MMdnn's representation.

Its weights are expected beside it in a ".npy" file; without one a warning is printed and the
model is imported without weights.)";

inline constexpr const char import_mxnet_model[] = R"(Import route of an MXNet model, converted through MMdnn.

Needs MXNet (ImportError without it).)";

inline constexpr const char import_caffe_model[] = R"(Import route of a Caffe model, converted through MMdnn.

Needs Caffe (ImportError without it).)";

// The pipeline and the caller operations.
inline constexpr const char optimize[] = R"(Runs the pipeline of passes over the model, once.

Calls optimize_network and then sets optimized to True; once it is True, optimize() returns at
once, whatever options have changed since. The options are checked before the first pass, so a
bad value (input_type "int4", say) changes nothing. A run that fails partway leaves the graph
partly optimized, and a further optimize() on that object is refused with ValueError: construct
a new optimizer from the model.)";

// The module adds the steps of the pipeline table.
inline constexpr const char optimize_network[] = R"(The pipeline itself: runs its steps in a fixed order.

optimize() calls it; a direct call runs the pipeline without testing or setting optimized. Each
step's gate is read when the step is reached: a skip key listed in skip_optimizations turns its
step off, and some steps run only when an option asks for them. Steps, with their passes in call
order:)";

// Traced through print_network: nodes come from Graph::topological_order. A node whose "op" equals
// "constant" is skipped when print_constants is false. The array is printed only when the name is
// a key of tensor_dict. print_line("\n") writes the newline plus print's own, giving the two empty
// lines. The call to input() is the wait for a line.
inline constexpr const char print_network[] = R"(Writes the graph to standard output, node by node, in topological order.

For each node: its name, its record and, when print_tensors is true and it has one, its array
from tensor_dict, then two empty lines; then it waits for a line of standard input before the next
node. Constants are left out when print_constants is false. Changes nothing; not a pipeline step.)";

// Matches populate_tensors: nodes without "np_tensor" are skipped, each array passes through
// tensor::asarray, and an existing tensor_dict entry under the same name is replaced.
inline constexpr const char populate_tensors[] = R"(Moves every node's "np_tensor" array into tensor_dict under the node's name.

The key leaves the record. The constructor calls it once, after the import; not a pipeline
step.)";

// Because relabeled_names is left unchanged, update_alt_inputs does not follow a move made only
// through this operation.
inline constexpr const char rewire_out_edges[] = R"(Moves every consumer of previous_node to new_node.

Each consumer gets an edge from new_node in place of the one from previous_node and names
new_node wherever it named previous_node (its role keys, "alt_input" and its "values" list).
previous_node keeps its record and in-edges; orig_outputs, relabeled_names and tensor_dict stay
as they are. The passes use it; not a pipeline step.)";

// Traced through update_alt_inputs: with relabeled_names {a: b, b: c} and b still a node but c
// not, an "alt_input" of a becomes b. With {a: b, b: a}, the walk stops where the cycle starts, so
// a second call stores the same name again.
inline constexpr const char update_alt_inputs[] = R"(Brings every node's "alt_input" up to date with the renames in relabeled_names.

Each "alt_input" is followed along relabeled_names to the last name on that chain that is still a
node (to the chain's end when none is); records without "alt_input" stay without it. Call it
after optimize(); not a pipeline step.)";

// The passes, one line each on what they rewrite; the module adds the pipeline step.
inline constexpr const char to_tensor_quant[] =
    "Requantizes per-channel int8 convolution filters to one per-tensor scale (the largest channel "
    "scale), and the biases of the convolutions that read them with them.";
// Runs when the stored quant_channel is true, as the constructor's entry says, and is the opposite
// direction of to_tensor_quant.
inline constexpr const char to_channel_quant[] =
    "Requantizes per-tensor int8 filters of ordinary convolutions to per-channel, stretching each "
    "output channel over the int8 range, and the biases of the convolutions that read them with "
    "them.";
// Repeating sweeps lets a fold feed the next one: an add of two constants becomes a constant that
// a following mul can then fold.
inline constexpr const char const_unary_binary_optimization[] =
    "Evaluates rsqrt, add, sub, mul and reshape nodes whose inputs are all constants into constants, "
    "sweep after sweep until nothing more folds.";
// A private copy lets a later pass rewrite one convolution's filter without changing what another
// convolution reads.
inline constexpr const char shared_filter_split_optimization[] =
    "Gives every convolution but the first that reads a shared filter constant a private copy of "
    "it.";
// The copy takes its own convolution's scale because a quantized bias is stored against that
// convolution's scale.
inline constexpr const char shared_bias_split_optimization[] =
    "Gives every convolution but the first that reads a shared bias constant a private copy of "
    "it; a quantized copy takes its own convolution's scale.";
// Only the exponent 2 is named, the one case that a single multiply of x by itself covers.
inline constexpr const char pow_to_mult_optimization[] =
    "Rewrites x to the power of a constant 2 as the multiply x * x.";
// With every slope zero, prelu gives x for positive x and 0 otherwise, which is relu.
inline constexpr const char prelu_to_relu_optimization[] =
    "Rewrites a prelu whose slopes are all zero as a relu.";
// One of the folds that, per the class entry, leaves a relabeled_names entry for update_alt_inputs
// to follow.
inline constexpr const char relu6_optimization[] =
    "Rewrites a relu followed by a min with the constant 6 as one relu6.";
inline constexpr const char rsqrt_eps_optimization[] =
    "Folds a max with a scalar constant in front of an rsqrt into the rsqrt's epsilon.";
// The batch normalization's per-channel scale and shift reach the matmul's weight and a new bias
// only when the float matmul alone feeds it through the two reshapes.
inline constexpr const char matmul_batchnorm_folding_optimization[] =
    "Folds a batch normalization between two reshapes behind a float matmul into the matmul's "
    "weight and a new bias, added where the second reshape was.";
// A per-channel factor s_k on the output equals scaling output channel k of the filter and of the
// bias by s_k, which is why the filter and bias change together.
inline constexpr const char conv_mul_fold_optimization[] =
    "Folds a constant per-channel multiply that alone reads a float convolution into the "
    "convolution's filter (and its bias).";
// Also leaves a relabeled_names entry, from the removed add to the convolution that took over its
// consumers.
inline constexpr const char conv_add_bias_optimization[] =
    "Folds a constant per-channel add that alone reads a float convolution into the convolution's "
    "bias.";
// The pad must feed that one reader alone; another reader would lose the explicit padding it
// expects.
inline constexpr const char fold_padding_optimization[] =
    "Folds an explicit pad into the padding of the convolution or pad that alone reads it.";
// A third fold that records its rename in relabeled_names, per the class entry.
inline constexpr const char conv_batchnorm_folding_optimization[] =
    "Folds a batch normalization that alone reads a float convolution into the convolution's "
    "filter and bias.";
// Reads the panel_shuffle option stored by construct; the constructor's entry states that a None
// value leaves filters in their layout.
inline constexpr const char panel_shuffle_optimization[] =
    "Rearranges convolution filters into panels of output channels for the target processor named "
    "by panel_shuffle, and marks them with \"panel\".";
// Gives later steps a bias input to read on every conv and transpose_conv.
inline constexpr const char conv_add_zero_bias[] =
    "Gives every conv and transpose_conv without a bias a zero bias constant.";
// A quantized convolution is limited to relu and relu6, the two activations that only clamp
// values.
inline constexpr const char conv_activation_folding_optimization[] =
    "Fuses a relu, relu6, tanh or sigmoid behind a convolution into the convolution's activation "
    "(a quantized convolution takes relu and relu6 only).";
// A 180-degree turn reverses both spatial axes of the kernel.
inline constexpr const char transpose_conv_rotation_optimization[] =
    "Turns transpose-convolution kernels by 180 degrees, as the target kernels read them.";
// For a batch normalization that nothing earlier folded away, the class entry names the
// relabeled_names entry it leaves, from the normalization to its new add.
inline constexpr const char batchnorm_removal_optimization[] =
    "Rewrites each batch normalization that is left as a multiply and an add.";
// The constructor's entry ties this step to the skip key "conv_mul4", which the default skip list
// built in construct holds, so it runs only when a caller's own list omits that key. For example,
// 10 output channels are padded to 12.
inline constexpr const char conv_padding_slice_optimization[] =
    "Pads the output channels of float convolutions to a multiple of 4 with zero filter and bias "
    "channels, and slices them off again behind the convolution (or its only pool).";
// The bias type follows the matmul: a float32 one takes the constant add itself, and a quantized
// one gets a zero int32 bias instead.
inline constexpr const char matmul_add_optimization[] =
    "Rewrites a matmul with one consumer as dense (linear where its weight is transposed); a "
    "following constant add becomes the bias of a float32 one, a quantized one gets a zero int32 "
    "bias.";
// The dense and linear counterpart of conv_add_zero_bias, so that those nodes also always have a
// bias input.
inline constexpr const char matmul_add_zero_bias[] =
    "Gives every dense and linear node without a bias a zero bias constant.";
// The dense and linear counterpart of conv_activation_folding_optimization.
inline constexpr const char matmul_activation_folding_optimization[] =
    "Fuses a relu, relu6, tanh or sigmoid behind a dense or linear node into its activation.";
// For example, a constant of shape [1, 1, 1, 64] becomes shape [64]. Limiting it to add, sub, mul
// and div keeps the change to readers that broadcast such a constant.
inline constexpr const char squish_constants_optimization[] =
    "Makes constants with at most one axis longer than 1 that feed only add, sub, mul and div "
    "one-dimensional.";
// The weight must have no other reader because the transposed array replaces the weight constant
// that any such reader would also see.
inline constexpr const char linear_to_dense_optimization[] =
    "Rewrites a linear node as dense by transposing its weight constant, where nothing else reads "
    "the weight.";
// In nhwc, a [1, 7, 7, 512] input gives a 7 by 7 avg_pool output of [1, 1, 1, 512], which the
// reshape turns into [1, 512].
inline constexpr const char mean_reduce_to_avg_pool_optimization[] =
    "Rewrites a mean over the two spatial axes as an avg_pool over the whole plane followed by a "
    "reshape to [N, C].";
// The pool then reads the quantized tensor directly, without the dequantize and requantize steps
// on either side of it.
inline constexpr const char quantize_pool[] =
    "Removes the dequant/quant pair around a max_pool or avg_pool (each side possibly through one "
    "reshape), so the pool works on the quantized tensor.";
// Form 1 covers upsampling built from two self-concatenations and one reshape.
inline constexpr const char concat_to_resize_optimization_form1[] =
    "Rewrites 2x nearest upsampling written as two self-concatenations and a reshape as one "
    "resize.";
// Form 2 covers the same upsampling built between rank-5 and rank-6 reshapes.
inline constexpr const char concat_to_resize_optimization_form2[] =
    "Rewrites 2x nearest upsampling written as self-concatenations between rank-5 and rank-6 "
    "reshapes as one resize.";
// For example, shape [2, 1, 3] with permutation (1, 0, 2) gives [1, 2, 3] with every element in
// the same memory place, so a reshape does the same work.
inline constexpr const char replace_transpose_reshape_optimization[] =
    "Rewrites a transpose that keeps its elements in memory order as a reshape.";
// Reshaping A to B and then to C gives the same elements as reshaping A to C, so only the last
// reshape of a chain matters.
inline constexpr const char remove_additional_reshape_optimization[] =
    "Merges chains of reshapes: a reshape whose only consumer is a reshape is dropped.";
// Any concat whose inputs number 16 or fewer is left as it is.
inline constexpr const char concat_n_split_optimization[] =
    "Splits a concat of more than 16 inputs into a tree of concats of at most 16.";
// For example, a scale of 0.5 becomes a float32 array [0.5], and a zero_point of 0 becomes an
// int64 array [0].
inline constexpr const char scale_zero_to_list[] =
    "Brings every quant_scale and zero_point given as a plain number or sequence into a 1-D NumPy "
    "array (float32 and int64).";
// exp(t) / (exp(t) + 1) equals 1 / (1 + exp(-t)). The upper bound on t keeps exp(t) finite.
inline constexpr const char sigmoid_expansion_optimization[] =
    "Expands a quantized sigmoid into float arithmetic, exp(t) / (exp(t) + 1) on its dequantized "
    "input t (bounded above), quantized again by the former sigmoid node.";
// The exp then works on the quantized values, without the dequantize and requantize steps around
// it.
inline constexpr const char quantize_dequant_ops_optimization[] =
    "Collapses dequant -> float32 exp -> quant, where the quant alone reads the exp, into one "
    "quantized exp.";
// Runs when the stored transpose_conv_filter_datatype is "uint8". Adding 128 to both a value and
// the zero point keeps value minus zero point, and so the real weight: q=-3 with zp=-1 becomes
// q=125 with zp=127.
inline constexpr const char adjust_transpose_conv_filter_datatype[] =
    "Switches int8 transpose-convolution filters to uint8 (values and zero point up by 128), as "
    "transpose_conv_filter_datatype asks.";
// Reads the input_type option that construct stored.
inline constexpr const char adjust_input_type[] =
    "Gives the model inputs the datatype input_type asks for: a quant or dequant node goes behind "
    "an input, or the input takes over the quant node that reads it.";
// Reads the output_type option that construct stored.
inline constexpr const char adjust_output_type[] =
    "Gives the model outputs the datatype output_type asks for: a final dequant node is bypassed "
    "or becomes a requantizer, or a quant or dequant node is appended behind the output.";
// Only the element type changes; the zero point values themselves stay the same.
inline constexpr const char clean_zero_point[] =
    "Gives every zero_point the element type int32.";
// The same 128 shift as adjust_transpose_conv_filter_datatype, taken when the stored
// activation_datatype is "uint8": a value of -128 with zero point 0 becomes 0 with zero point 128.
inline constexpr const char force_activations_to_uint8[] =
    "Switches the int8 outputs of nodes with a fused activation to uint8 (zero point up by 128, "
    "scale kept).";

}  // namespace qv::doc
